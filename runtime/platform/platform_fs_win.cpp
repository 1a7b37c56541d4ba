#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/platform_fs_native.h"
#include "runtime/platform/scoped_handle.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace ai_runtime {

namespace {

[[noreturn]] void raise_last_error(std::string_view action, const fs::path& path) {
  DWORD code = GetLastError();
  throw file_system_error(action, path, system_error_text(static_cast<int>(code), path));
}

// Another process holds the file without sharing delete: an access denied or
// a sharing violation that goes away when it lets go. Like Chromium's
// ImportantFileWriter, `attempt` is tried again for FILE_LOCK_RETRY_MS before
// the failure stands; the last error is left for the caller.
template <class Attempt>
bool retry_while_held(Attempt attempt) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(FILE_LOCK_RETRY_MS);
  for (;;) {
    if (attempt()) return true;
    DWORD code = GetLastError();
    bool held = code == ERROR_SHARING_VIOLATION || code == ERROR_ACCESS_DENIED || code == ERROR_LOCK_VIOLATION;
    if (!held || std::chrono::steady_clock::now() >= deadline) {
      SetLastError(code);
      return false;
    }
    Sleep(50);
  }
}

bool replace_by_rename(const fs::path& from, const fs::path& to, DWORD flags) {
  return retry_while_held([&] { return MoveFileExW(from.c_str(), to.c_str(), flags) != 0; });
}

bool is_separator(wchar_t c) { return c == L'\\' || c == L'/'; }

// End of the name that starts at `from` (the next separator or the end).
std::size_t name_end(const std::wstring& text, std::size_t from) {
  while (from < text.size() && !is_separator(text[from])) ++from;
  return from;
}

std::optional<std::wstring> wide_env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(name, value.data(), n);
  value.resize(n);
  return value;
}

// The path the system itself reports for an existing file or directory: links
// and junctions followed, 8.3 short names such as "ZHANGS~1" expanded, letter
// case as stored. Without this, a temporary directory given in short form
// would not match the same directory written in long form.
std::optional<fs::path> final_path(const fs::path& existing) {
  ScopedHandle handle(CreateFileW(existing.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::nullopt;
  std::wstring buffer(MAX_PATH, L'\0');
  DWORD n = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= buffer.size()) {
    buffer.resize(n + 1);
    n = GetFinalPathNameByHandleW(handle.get(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  if (n == 0 || n >= buffer.size()) return std::nullopt;
  buffer.resize(n);
  // The answer comes in the extended form: \\?\C:\... or \\?\UNC\server\share.
  if (buffer.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    buffer = L"\\\\" + buffer.substr(8);
  } else if (buffer.rfind(L"\\\\?\\", 0) == 0) {
    buffer = buffer.substr(4);
  }
  return fs::path(buffer);
}

// What an open handle shows of a file that is no file of ours: a reparse
// point that names another place (a symbolic link, a junction), a directory,
// or a file with further names. Other reparse points (cloud placeholders,
// deduplicated files) hold their own data.
bool handle_is_link(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return false;
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    if (IsReparseTagNameSurrogate(tag.ReparseTag)) return true;
  }
  return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && info.nNumberOfLinks > 1;
}

// The path itself, not what a link there names; null when it cannot be opened.
ScopedHandle open_itself(const fs::path& path) {
  return ScopedHandle(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

// Length of the part of the text that no ".." climbs above and that the
// standard library of mingw-w64 does not know as a root: "\\server\share",
// "\\?\UNC\server\share", "\\?\D:" (also with "\\.\"). Its normal form of
// "\\server\share\models" is "\server\share\models", a folder on the current
// drive, and "\\?\D:\x" loses a separator. 0 for every other text.
std::size_t network_or_device_prefix(const std::wstring& text) {
  if (text.size() < 3 || !is_separator(text[0]) || !is_separator(text[1])) return 0;
  std::size_t first = name_end(text, 2);
  std::wstring head = text.substr(2, first - 2);
  if (head == L"?" || head == L".") {
    if (first >= text.size()) return text.size();
    std::size_t second = name_end(text, first + 1);
    if (CompareStringOrdinal(text.data() + first + 1, static_cast<int>(second - first - 1), L"UNC", 3, TRUE) !=
        CSTR_EQUAL) {
      return second;
    }
    first = second < text.size() ? name_end(text, second + 1) : second;
  }
  return first < text.size() ? name_end(text, first + 1) : first;
}

// Windows drops the dots and spaces that end the last name, so that
// "models." and "models\..." name "models" and "models\" itself.
std::wstring without_trailing_dots_and_spaces(std::wstring text) {
  std::size_t start = text.size();
  while (start > 0 && !is_separator(text[start - 1])) --start;
  std::wstring_view last(text.data() + start, text.size() - start);
  if (last.empty() || last == L"." || last == L"..") return text;
  std::size_t end = text.size();
  while (end > start && (text[end - 1] == L'.' || text[end - 1] == L' ')) --end;
  text.resize(end);
  return text;
}
}  // namespace

fs::path containing_directory_from_text(const fs::path& root) {
  std::wstring text = without_trailing_dots_and_spaces(root.native());
  std::size_t prefix = network_or_device_prefix(text);
  if (prefix > 0) {
    // The rest is normalised below a root of its own, so that ".." stops at
    // the share or the drive.
    std::size_t begin = prefix;
    while (begin < text.size() && is_separator(text[begin])) ++begin;
    fs::path rest = fs::path(L"\\" + text.substr(begin)).lexically_normal();
    if (rest.has_relative_path() && rest.filename().empty()) rest = rest.parent_path();
    std::wstring parent = rest.parent_path().native();
    if (parent == L"\\") parent.clear();
    return fs::path(text.substr(0, prefix) + parent);
  }
  fs::path normal = lexical_parent(fs::path(text));
  normal.make_preferred();
  return normal;
}

void write_all(const NativeFile& file, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    DWORD piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), piece, &written, nullptr)) raise_last_error("写入文件", path);
    bytes.remove_prefix(written);
  }
}

NativeFile create_new_file(const fs::path& path) {
  NativeFile file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) raise_last_error("创建文件", path);
  return file;
}

void close_flushed(NativeFile& file, const fs::path& path) {
  if (!FlushFileBuffers(file.get())) raise_last_error("写入文件", path);
  file.reset();
}

void rename_over_flushed(const fs::path& from, const fs::path& to) {
  if (!replace_by_rename(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    raise_last_error("重命名文件", to);
  }
}

CopySource open_copy_source(const fs::path& from) {
  // Opening the source waits for a holder that shares nothing like every
  // rename and delete does; else a scanner's moment would turn a move across
  // volumes or a migration into a download. Sharing only reading, it keeps
  // writers out while the copy runs.
  CopySource source;
  bool opened = retry_while_held([&] {
    source.file.reset(CreateFileW(from.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    return source.file.valid();
  });
  if (!opened) raise_last_error("打开文件", from);
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(source.file.get(), &size)) raise_last_error("读取文件", from);
  source.size = static_cast<std::uint64_t>(size.QuadPart);
  return source;
}

std::size_t read_some(const NativeFile& file, char* buffer, std::size_t size, const fs::path& path) {
  DWORD n = 0;
  DWORD piece = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
  if (!ReadFile(file.get(), buffer, piece, &n, nullptr)) raise_last_error("读取文件", path);
  return n;
}

// The system writes back as the copy goes; FlushFileBuffers at the end waits
// for the rest.
void written_back(const NativeFile&, std::uint64_t, std::size_t) {}

bool path_names_equal(const fs::path& a, const fs::path& b) {
  const std::wstring& wa = a.native();
  const std::wstring& wb = b.native();
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(), static_cast<int>(wb.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string error_code_text(const std::error_code& ec) {
  if (ec.category() == std::system_category()) return system_error_text(ec.value());
  return ec.message();
}

std::size_t path_text_prefix_length(std::string_view text) {
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'))) {
    return 2;
  }
  // A UNC name keeps its two leading separators.
  if (text.size() >= 2 && separator(text[0]) && separator(text[1])) return 2;
  return 0;
}

HANDLE open_without_following(const fs::path& path, DWORD access, DWORD share, DWORD disposition) {
  ScopedHandle file(CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return INVALID_HANDLE_VALUE;
  if (handle_is_link(file.get())) {
    file.reset();
    SetLastError(LINK_FOUND_ERROR);
    return INVALID_HANDLE_VALUE;
  }
  return file.release();
}

bool is_link_itself(const fs::path& path) {
  ScopedHandle file = open_itself(path);
  if (!file.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info)) return false;
  // A directory in a file's place is no link; it fails the opening by itself.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return false;
  }
  return handle_is_link(file.get());
}

std::optional<std::uint64_t> own_file_size(const fs::path& path) {
  ScopedHandle file = open_itself(path);
  if (!file.valid() || handle_is_link(file.get())) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return std::nullopt;
  }
  return (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path normal = fs::weakly_canonical(absolute_path(path), ec);
  if (ec) throw file_system_error("解析路径", path, error_code_text(ec));
  normal.make_preferred();
  // The longest existing prefix gets the system's own spelling; the missing
  // tail is appended as written.
  fs::path prefix = normal;
  fs::path tail;
  while (!fs::exists(prefix, ec)) {
    if (!prefix.has_relative_path()) return normal;
    tail = tail.empty() ? prefix.filename() : prefix.filename() / tail;
    prefix = prefix.parent_path();
  }
  std::optional<fs::path> resolved = final_path(prefix);
  if (!resolved) return normal;
  return tail.empty() ? *resolved : *resolved / tail;
}

std::string system_error_text(int code, const fs::path& concerned) {
  wchar_t* buffer = nullptr;
  // Inserts are left in (there are no arguments to give) and tidied below.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                           reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) {
    text = tidy_system_message(wide_to_utf8(std::wstring_view(buffer, n)), path_to_utf8(concerned));
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "错误代码 " + std::to_string(code);
  return text;
}

void clear_stdio_failure() { SetLastError(ERROR_SUCCESS); }

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
  const std::string_view kind(mode);
  ScopedHandle file;
  int flags = _O_BINARY;
  if (kind == "rb") {
    // Sharing delete: a file being hashed may be moved meanwhile (another
    // caller registering the download), and the hash reads on unharmed.
    file.reset(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    flags |= _O_RDONLY;
  } else {
    // Created or opened as it is, and emptied only once it is known to be ours.
    file.reset(open_without_following(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS));
    flags |= kind == "ab" ? _O_APPEND : 0;
    if (file.valid() && kind != "ab" && !SetEndOfFile(file.get())) return nullptr;
  }
  if (!file.valid()) return nullptr;
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file.get()), flags);
  if (fd < 0) return nullptr;
  file.release();
  std::FILE* stream = _fdopen(fd, mode);
  if (stream == nullptr) _close(fd);
  return stream;
}

// The C runtime's own texts are English and not UTF-8; the Win32 error that it
// recorded has the system's text.
std::string stdio_failure_reason(int saved_errno) {
  if (DWORD code = GetLastError(); code != ERROR_SUCCESS) return system_error_text(static_cast<int>(code));
  return error_code_text(std::error_code(saved_errno, std::generic_category()));
}

std::uint64_t free_space(const fs::path& path) {
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) raise_last_error("读取可用空间", path);
  return available.QuadPart;
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  // No access asked, all sharing granted: a file that another process holds
  // without sharing can still be looked at.
  ScopedHandle handle(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  // Some network file systems report no index; the path comparison decides then.
  if (info.nFileIndexHigh == 0 && info.nFileIndexLow == 0) return std::nullopt;
  return FileIdentity{info.dwVolumeSerialNumber,
                      (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<fs::path> file_link_target(const fs::path& path) {
  DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    return std::nullopt;
  }
  // Other reparse points (cloud placeholders, deduplicated files) lead to
  // themselves and are no link.
  std::optional<fs::path> target = final_path(path);
  std::optional<fs::path> here = final_path(absolute_path(path).parent_path());
  if (!target || !here || paths_equal(*target, *here / path.filename())) return std::nullopt;
  return target;
}

void remove_existing_file(const fs::path& path) {
  bool deleted = retry_while_held([&] {
    return DeleteFileW(path.c_str()) != 0 || GetLastError() == ERROR_FILE_NOT_FOUND ||
           GetLastError() == ERROR_PATH_NOT_FOUND;
  });
  if (!deleted) raise_last_error("删除文件", path);
}

void rename_replace(const fs::path& from, const fs::path& to) {
  if (!replace_by_rename(from, to, MOVEFILE_REPLACE_EXISTING)) raise_last_error("重命名文件", from);
}

bool rename_on_same_volume(const fs::path& from, const fs::path& to) {
  if (renames_act_across_volumes()) return false;
  if (replace_by_rename(from, to, MOVEFILE_REPLACE_EXISTING)) return true;
  if (GetLastError() != ERROR_NOT_SAME_DEVICE) raise_last_error("移动文件", from);
  return false;
}

std::string read_file(const fs::path& path) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) raise_last_error("读取文件", path);
  std::string content;
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr)) {
      raise_last_error("读取文件", path);
    }
    if (n == 0) break;
    content.append(buffer.data(), n);
  }
  return content;
}

fs::path home_directory() {
  if (auto profile = wide_env(L"USERPROFILE"); profile && !profile->empty()) return fs::path(*profile);
  auto drive = wide_env(L"HOMEDRIVE");
  auto path = wide_env(L"HOMEPATH");
  if (path && !path->empty()) return fs::path((drive ? *drive : std::wstring()) + *path);
  throw FileSystemError("无法确定用户主目录（USERPROFILE 未设置）。");
}

fs::path temp_directory() {
  std::wstring text(MAX_PATH + 1, L'\0');
  DWORD n = GetTempPathW(static_cast<DWORD>(text.size()), text.data());
  if (n > text.size()) {
    text.resize(n);
    n = GetTempPathW(static_cast<DWORD>(text.size()), text.data());
  }
  if (n == 0 || n > text.size()) throw FileSystemError("无法确定系统临时目录。");
  text.resize(n);
  // GetTempPathW ends with a separator; a root like "C:\" keeps it.
  while (text.size() > 3 && (text.back() == L'\\' || text.back() == L'/')) text.pop_back();
  return fs::path(text);
}

std::vector<fs::path> fixed_drive_roots() {
  std::vector<fs::path> roots;
  DWORD mask = GetLogicalDrives();
  for (int bit = 0; bit < 26; ++bit) {
    if ((mask & (1u << bit)) == 0) continue;
    std::wstring root{static_cast<wchar_t>(L'A' + bit), L':', L'\\'};
    if (GetDriveTypeW(root.c_str()) == DRIVE_FIXED) roots.emplace_back(root);
  }
  return roots;
}

}  // namespace ai_runtime
