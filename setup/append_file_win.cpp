#include <utility>

#include <windows.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/append_file.h"

namespace model_setup {

namespace {

HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

// The lock is one byte far past any data, as an advisory lock between the
// tools: a locked range of the data itself would refuse other tools' writes.
OVERLAPPED lock_range() {
  OVERLAPPED range{};
  range.Offset = 0;
  range.OffsetHigh = 0x40000000;
  return range;
}

// Both offsets all ones: each write goes to the end of the file as it is
// then, in one call, as with FILE_APPEND_DATA alone.
bool append_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, &at_end) || written == 0) {
      return false;
    }
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path, std::string& problem) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself rather than its target;
  // it is then refused below. Read and write as well as append: a tool that
  // shortens the file reads the lines it keeps and rewrites it in place.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_DATA | FILE_APPEND_DATA | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = ai_runtime::system_error_text(static_cast<int>(GetLastError()), path);
    return std::nullopt;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    CloseHandle(file);
    problem = "该位置是一个链接";
    return std::nullopt;
  }
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    problem = "该位置不是普通文件";
    return std::nullopt;
  }
  return AppendFile(reinterpret_cast<std::intptr_t>(file));
}

void AppendFile::HandleTraits::close(Handle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

bool AppendFile::write(std::string_view bytes, std::string& problem) {
  if (append_all(handle_of(handle_.get()), bytes)) return true;
  problem = ai_runtime::system_error_text(static_cast<int>(GetLastError()));
  return false;
}

// Tried without blocking until `wait` has passed: a blocking LockFileEx has
// no time limit, and a program that locked the whole file holds this byte.
bool AppendFile::lock(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    OVERLAPPED range = lock_range();
    if (LockFileEx(handle_of(handle_.get()), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &range))
      return true;
    const DWORD error = GetLastError();
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    Sleep(5);
  }
}

void AppendFile::unlock() {
  OVERLAPPED range = lock_range();
  UnlockFileEx(handle_of(handle_.get()), 0, 1, 0, &range);
}

std::uint64_t AppendFile::size() const {
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(handle_of(handle_.get()), &size)) return 0;
  return static_cast<std::uint64_t>(size.QuadPart);
}

std::string AppendFile::read(std::uint64_t offset, std::size_t count) const {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    OVERLAPPED at{};
    const std::uint64_t position = offset + got;
    at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(position >> 32);
    DWORD n = 0;
    if (!ReadFile(handle_of(handle_.get()), bytes.data() + got, static_cast<DWORD>(count - got), &n, &at) || n == 0)
      break;
    got += n;
  }
  bytes.resize(got);
  return bytes;
}

bool AppendFile::replace(std::string_view bytes) {
  // Written over the start first, and only then cut short: stopped between
  // the two or halfway (killed, a failing disk), the file still holds every
  // line that was to stay, at its end as before.
  std::size_t done = 0;
  while (done < bytes.size()) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(done & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(done) >> 32);
    DWORD written = 0;
    if (!WriteFile(handle_of(handle_.get()), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written,
                   &at) ||
        written == 0) {
      return false;
    }
    done += written;
  }
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(done);
  return SetFileInformationByHandle(handle_of(handle_.get()), FileEndOfFileInfo, &end, sizeof(end)) != 0;
}

}  // namespace model_setup
