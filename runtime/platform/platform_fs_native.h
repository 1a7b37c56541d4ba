// The calls of the file layer that each platform makes in its own way
// (platform_fs_posix.cpp, platform_fs_win.cpp), beneath what
// platform_fs_common.cpp does once for both.
#pragma once

#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/types.h>
#endif

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/platform/scoped_handle.h"

namespace ai_runtime {

// The primitives beneath the algorithms that platform_fs_common.cpp writes
// once (a write beside the target then a rename over it, a copy, a move).
// Each raises FileSystemError naming the path it is given.

// A file handle of the platform, owned.
#ifdef _WIN32
using NativeFile = ScopedHandle;
#else
using NativeFile = ScopedFd;
#endif
// Creates `path` for writing; one that exists already fails ("创建文件").
NativeFile create_new_file(const fs::path& path);
// Writes all of `bytes` ("写入文件").
void write_all(const NativeFile& file, std::string_view bytes, const fs::path& path);
// Flushes what was written to the disk and closes the file ("写入文件").
void close_flushed(NativeFile& file, const fs::path& path);
// Renames `from` over `to` so that the rename, too, outlasts a crash
// ("重命名文件" naming `to`); on Windows tried again while another process
// holds the target for a moment.
void rename_over_flushed(const fs::path& from, const fs::path& to);
// A copy's source, opened for reading, and its size ("打开文件", "读取文件").
struct CopySource {
  NativeFile file;
  std::uint64_t size = 0;
};
CopySource open_copy_source(const fs::path& from);
// Up to `size` bytes from where the last read ended; 0 at the end ("读取文件").
std::size_t read_some(const NativeFile& file, char* buffer, std::size_t size, const fs::path& path);
// Told of each block a copy wrote at `offset`, so that the platform can write
// it back along the way. Never fails.
void written_back(const NativeFile& file, std::uint64_t offset, std::size_t size);

// Whether two names of one path component are the same by the platform's
// rules: by letter case on POSIX, without regard to it on Windows.
bool path_names_equal(const fs::path& a, const fs::path& b);
// The directory that holds `path` once its text is normalised (the text
// alone; the platform's own rules come first on Windows).
fs::path lexical_parent(const fs::path& path);

// Deletes what `path` names, known to exist and to be no directory; one that
// is gone meanwhile is no error. Raises FileSystemError.
void remove_existing_file(const fs::path& path);

// A test build may have every rename between two paths act as one across
// volumes (PARLAVO_TEST_RENAME_ACROSS_VOLUMES), so that the copies are tried
// without a second volume. Always false in a release build.
bool renames_act_across_volumes();
// Called by a copy before its first block and after each block: reports to
// `progress`, and in a test build pauses for PARLAVO_TEST_COPY_BLOCK_MS, so
// that a copy lasts long enough to be watched and stopped.
void copied_block(const CopyProgress& progress, std::uint64_t copied, std::uint64_t total);

// The C library's stream calls behind SequentialFile.
// Before each stream call, so that the reason of its failure is its own.
void clear_stdio_failure();
// Opens a stream with the path in the platform's own form; null on failure.
// `mode` is "rb", "ab" or "wb".
std::FILE* open_stdio_file(const fs::path& path, const char* mode);
// The system's reason for the stream call that just failed, worded like every
// other file-system failure; `saved_errno` is errno right after that call.
std::string stdio_failure_reason(int saved_errno);

// Opens a file of ours at its final name without following a link there
// (directory links on the way are followed): O_NOFOLLOW on POSIX,
// FILE_FLAG_OPEN_REPARSE_POINT and a look at what was opened on Windows. A
// link (is_link_itself), or on POSIX anything but a regular file, is closed
// again and reported as errno ELOOP, or on Windows as the last error
// ERROR_CANT_RESOLVE_FILENAME; other failures leave the system's own error.
#ifdef _WIN32
HANDLE open_without_following(const fs::path& path, DWORD access, DWORD share, DWORD disposition);
inline constexpr DWORD LINK_FOUND_ERROR = ERROR_CANT_RESOLVE_FILENAME;
#else
int open_without_following(const fs::path& path, int flags, mode_t mode = 0644);
#endif

}  // namespace ai_runtime
