// File-system operations by the platform's rules (platform_fs_posix.cpp,
// platform_fs_win.cpp). Failures raise FileSystemError with a Chinese text that
// names the operation, the path and the system's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

// Absolute canonical form: links followed, "." and ".." resolved; a missing
// tail is appended as written (normalised). Raises FileSystemError when even
// the existing part cannot be resolved.
fs::path canonical_path(const fs::path& path);
// Absolute against the current directory, without further normalisation.
fs::path absolute_path(const fs::path& path);
// Equality and ancestry by the platform's rules: case-insensitive on Windows;
// ancestry by whole components (a path is not its own ancestor).
bool paths_equal(const fs::path& a, const fs::path& b);
bool path_is_ancestor(const fs::path& ancestor, const fs::path& path);

// What a file or directory is, whatever path names it: device and inode, or on
// Windows the volume serial number and file index. None when it cannot be read
// (missing, or a file system that reports no index). Never fails.
struct FileIdentity {
  std::uint64_t volume = 0;
  std::uint64_t index = 0;
  // Written out: a defaulted comparison would ask C++20 of every consumer.
  bool operator==(const FileIdentity& other) const { return volume == other.volume && index == other.index; }
  bool operator!=(const FileIdentity& other) const { return !(*this == other); }
};
std::optional<FileIdentity> file_identity(const fs::path& path);
// True when `a` and `b` name one file or directory: by identity where both
// have one, so that a bind mount, a mapped drive, a UNC path or a hard link is
// seen through; else by their canonical forms under paths_equal. A path whose
// canonical form cannot be obtained names another file. Never fails.
bool same_file(const fs::path& a, const fs::path& b);

// The file that `path` names when `path` itself is a symbolic link to a file
// (on Windows a file reparse point that leads elsewhere), links followed to
// the end; none for anything else and for a dangling link. Never fails.
std::optional<fs::path> file_link_target(const fs::path& path);

// True when `path` itself is a link: a symbolic link, on Windows a reparse
// point that names another place (a symbolic link, a junction), or a regular
// file with more than one name (a hard link). No file that we create is
// one, so such a thing found where a file of ours belongs was put there by
// someone else. Links on the way to `path` do not count. Never fails: an
// error counts as no link.
bool is_link_itself(const fs::path& path);
// The size of `path` when it is itself a regular file, not a link as above;
// none otherwise. Never fails.
std::optional<std::uint64_t> own_file_size(const fs::path& path);
// The reason that a failure names when a link lies where a file of ours
// belongs.
inline constexpr const char* LINK_IN_PLACE_REASON = "此处是一个指向别处的链接，不是本程序的文件";

// The directory that holds what `path` names, from the text alone (nothing is
// read): "/srv/ai/models/.." names "/srv/ai", which "/srv" holds. On Windows the dots and spaces
// that end the last name are dropped as the system drops them, and ".."
// stops at a share ("\\server\share") or a device ("\\?\D:").
fs::path containing_directory_from_text(const fs::path& path);
// The length of the start of a path's text that stands before its first
// separator as no name: on Windows a drive ("C:") or the two separators of a
// network name; 0 for every other text, and always 0 elsewhere.
std::size_t path_text_prefix_length(std::string_view text);

// Free bytes of the volume holding `path`; raises FileSystemError.
std::uint64_t free_space(const fs::path& path);
// True when `dir` is a directory that holds at least one entry; stops at the
// first one. Never fails: an error counts as no entry.
bool directory_has_entry(const fs::path& dir);

bool is_regular_file(const fs::path& path);                               // never fails
std::optional<std::uint64_t> file_size_if_regular(const fs::path& path);  // never fails
void create_directories(const fs::path& dir);                             // raises FileSystemError
void remove_file_if_exists(const fs::path& path);                         // missing is fine; raises otherwise
// On Windows, rename, replace and delete (rename_replace, move_file,
// copy_file_replace, write_file_atomic, remove_file_if_exists) try again for
// FILE_LOCK_RETRY_MS when the file is held by another process (a sharing
// violation or access denied): virus scanners, the search indexer and a
// running Ollama open files for a moment in that way.
inline constexpr int FILE_LOCK_RETRY_MS = 1500;
// Rename that replaces an existing target (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING on Windows).
void rename_replace(const fs::path& from, const fs::path& to);
// Renames `from` over `to` when both lie on one volume and gives true; gives
// false, with nothing done, when they lie on different volumes; raises
// FileSystemError for any other failure.
bool rename_on_same_volume(const fs::path& from, const fs::path& to);
// A copy reports to `progress` (CopyProgress, ai_runtime.h) before its first
// block and after each block (1 MiB) it wrote; a callback that raises
// (DownloadCancelled, say) abandons the copy: the partial copy is removed,
// the target and the source stay as they were, and the failure propagates.
// Rename within a volume, else copy then delete the source. When only that
// deletion fails, the target is already complete.
void move_file(const fs::path& from, const fs::path& to, const CopyProgress& progress = {});
// Copies by "temporary file beside the target, flush, rename over": the target
// is untouched or the whole copy. The source stays.
void copy_file_replace(const fs::path& from, const fs::path& to, const CopyProgress& progress = {});
// Writes `bytes` by "temporary file beside it, flush to disk, rename over", so
// a crash leaves either the old file or the whole new one. With a `temp_dir`
// (on the same volume) the temporary file lies there instead of beside it.
void write_file_atomic(const fs::path& path, std::string_view bytes, const fs::path& temp_dir = {});
// Reads a whole file; raises FileSystemError.
std::string read_file(const fs::path& path);

// A file read from its start or written at its end piece by piece, through
// the C library's buffered stream, opened with the path in the platform's own
// form (UTF-16 on Windows). Closed exactly once: by close(), which reports a
// failure, or else on destruction, which cannot. Failures raise
// FileSystemError naming the path and the system's reason; the action they
// name is "打开文件" for opening to read, "读取文件" for a read, and
// `write_action` for opening to write, a write and the close. Opening to
// write never follows a link at the file's own name (is_link_itself): it
// fails with LINK_IN_PLACE_REASON, and nothing is written through it.
class SequentialFile {
 public:
  // append: written after what the file holds, created when missing;
  // truncate: created empty, replacing what a file of that name held.
  enum class Mode { read, append, truncate };

  SequentialFile(const fs::path& path, Mode mode, std::string write_action);
  SequentialFile(const SequentialFile&) = delete;
  SequentialFile& operator=(const SequentialFile&) = delete;
  ~SequentialFile();

  // Up to `size` bytes; empty at the end.
  std::string read(std::size_t size);
  void write(std::string_view piece);
  // Hands what was written to the system, where other readers of the file see it.
  void flush();
  void close();

 private:
  [[noreturn]] void raise(std::string_view action, int saved_errno) const;

  fs::path path_;
  std::string write_action_;
  std::FILE* file_ = nullptr;
};

// Known directories.
fs::path home_directory();
fs::path temp_directory();
// Windows: GetLogicalDrives/GetDriveTypeW fixed drives as "X:\"; elsewhere "/".
std::vector<fs::path> fixed_drive_roots();

// The FileSystemError of a failed operation, worded
// "无法<action>：<path>（<reason>）。", for example action "创建目录".
FileSystemError file_system_error(std::string_view action, const fs::path& path, const std::string& reason);
// The system's description of an error: an errno value on POSIX, a
// GetLastError() code on Windows; without a closing full stop, and with the
// system's insert (%1) filled with `concerned` or dropped.
std::string system_error_text(int code, const fs::path& concerned = {});
// The description of a std::error_code from std::filesystem (on Windows a
// system_category code is looked up as a Win32 error).
std::string error_code_text(const std::error_code& ec);

}  // namespace ai_runtime
