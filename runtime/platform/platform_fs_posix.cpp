#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/platform_fs_native.h"
#include "runtime/platform/scoped_handle.h"

namespace ai_runtime {

namespace {

[[noreturn]] void raise_errno(std::string_view action, const fs::path& path, int code) {
  throw file_system_error(action, path, system_error_text(code));
}

}  // namespace

void write_all(const NativeFile& file, std::string_view bytes, const fs::path& path) {
  const int fd = file.get();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno("写入文件", path, errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

NativeFile create_new_file(const fs::path& path) {
  NativeFile fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) raise_errno("创建文件", path, errno);
  return fd;
}

void close_flushed(NativeFile& file, const fs::path& path) {
  if (::fsync(file.get()) != 0) raise_errno("写入文件", path, errno);
  if (::close(file.release()) != 0) raise_errno("写入文件", path, errno);
}

void rename_over_flushed(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise_errno("重命名文件", to, errno);
  // The directory entry itself is flushed too. Best effort, since some file
  // systems refuse fsync on directories.
  const fs::path dir = to.parent_path();
  ScopedFd fd(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

CopySource open_copy_source(const fs::path& from) {
  CopySource source{NativeFile(::open(from.c_str(), O_RDONLY | O_CLOEXEC)), 0};
  if (!source.file.valid()) raise_errno("打开文件", from, errno);
  struct stat info {};
  if (::fstat(source.file.get(), &info) != 0) raise_errno("读取文件", from, errno);
  source.size = static_cast<std::uint64_t>(info.st_size);
  return source;
}

std::size_t read_some(const NativeFile& file, char* buffer, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) raise_errno("读取文件", path, errno);
  }
}

void written_back(const NativeFile& file, std::uint64_t offset, std::size_t size) {
  // Write-back goes along with the copy, at most 32 MiB behind, rather than
  // in one flush of gigabytes at its end that no cancel could stop. Best
  // effort: a file system without it flushes at the end.
  const auto block = static_cast<off_t>(offset);
  const auto length = static_cast<off_t>(size);
  ::sync_file_range(file.get(), block, length, SYNC_FILE_RANGE_WRITE);
  constexpr off_t behind = 32 << 20;
  if (block >= behind) {
    ::sync_file_range(file.get(), block - behind, length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  }
}

bool path_names_equal(const fs::path& a, const fs::path& b) { return a.native() == b.native(); }

std::string error_code_text(const std::error_code& ec) {
  // An errno either way: worded as every other failure of a file.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return system_error_text(ec.value());
  }
  return ec.message();
}

fs::path containing_directory_from_text(const fs::path& path) { return lexical_parent(path); }

std::size_t path_text_prefix_length(std::string_view) { return 0; }

// The C library words its errors in the locale's language, which for a tool
// started by an installer is mostly "C", English. The errors a user meets
// with files read in Chinese here; the rest keep strerror's text, which has
// no inserts, so `concerned` has nothing to fill.
std::string system_error_text(int code, const fs::path&) {
  switch (code) {
    case ENOSPC:
      return "磁盘空间不足";
    case EDQUOT:
      return "磁盘配额已用完";
    case EFBIG:
      return "文件过大";
    case EACCES:
      return "没有访问权限";
    case EPERM:
      return "不允许此操作";
    case EROFS:
      return "文件系统为只读";
    case ENOENT:
      return "文件或目录不存在";
    case EEXIST:
      return "文件已存在";
    case ENOTDIR:
      return "路径中有一部分不是目录";
    case EISDIR:
      return "这是一个目录";
    case ENOTEMPTY:
      return "目录不为空";
    case ENAMETOOLONG:
      return "文件名过长";
    case ELOOP:
      return "符号链接层数过多";
    case EIO:
      return "输入/输出错误";
    case EBUSY:
      return "设备或资源正忙";
    case ETXTBSY:
      return "文件正在被使用";
    case EMFILE:
    case ENFILE:
      return "打开的文件过多";
    default:
      break;
  }
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  auto result = strerror_r(code, buffer, sizeof buffer);
  if constexpr (std::is_same_v<decltype(result), char*>) {
    return result;
  } else {
    return result == 0 ? std::string(buffer) : "错误 " + std::to_string(code);
  }
}

// errno is the whole report of a stream call here: nothing to clear first.
void clear_stdio_failure() {}

int open_without_following(const fs::path& path, int flags, mode_t mode) {
  // O_NONBLOCK: a named pipe put in the file's place must not hold the open.
  ScopedFd fd(::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.valid()) return -1;
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return -1;
  if (!S_ISREG(info.st_mode) || info.st_nlink > 1) {
    errno = ELOOP;
    return -1;
  }
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();
}

std::FILE* open_stdio_file(const fs::path& path, const char* mode) {
  const std::string_view kind(mode);
  if (kind == "rb") {
    // O_NONBLOCK: a named pipe put in the file's place must not hold the open
    // until some writer comes; its reads end at once instead.
    ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return nullptr;
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd.get(), mode);
    if (file != nullptr) fd.release();
    return file;
  }
  // Created or opened as it is, and emptied only once it is known to be ours.
  const bool append = kind == "ab";
  ScopedFd fd(open_without_following(path, O_WRONLY | O_CREAT | (append ? O_APPEND : 0)));
  if (!fd.valid()) return nullptr;
  if (!append && ::ftruncate(fd.get(), 0) != 0) return nullptr;
  std::FILE* file = ::fdopen(fd.get(), mode);
  if (file != nullptr) fd.release();
  return file;
}

std::string stdio_failure_reason(int saved_errno) { return system_error_text(saved_errno); }

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(absolute_path(path), ec);
  if (ec) throw file_system_error("解析路径", path, error_code_text(ec));
  return result;
}

std::uint64_t free_space(const fs::path& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) raise_errno("读取可用空间", path, errno);
  return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
}

std::optional<FileIdentity> file_identity(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

std::optional<fs::path> file_link_target(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return std::nullopt;
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  fs::path target(real);
  std::free(real);
  struct stat target_info {};
  if (::stat(target.c_str(), &target_info) != 0 || !S_ISREG(target_info.st_mode)) return std::nullopt;
  return target;
}

bool is_link_itself(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  return S_ISLNK(info.st_mode) || (S_ISREG(info.st_mode) && info.st_nlink > 1);
}

std::optional<std::uint64_t> own_file_size(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink > 1) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

void remove_existing_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec) throw file_system_error("删除文件", path, error_code_text(ec));
}

void rename_replace(const fs::path& from, const fs::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) raise_errno("重命名文件", from, errno);
}

bool rename_on_same_volume(const fs::path& from, const fs::path& to) {
  if (renames_act_across_volumes()) return false;
  if (::rename(from.c_str(), to.c_str()) == 0) return true;
  if (errno != EXDEV) raise_errno("移动文件", from, errno);
  return false;
}

std::string read_file(const fs::path& path) {
  ScopedFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) raise_errno("读取文件", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) == 0 && S_ISDIR(info.st_mode)) raise_errno("读取文件", path, EISDIR);
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      raise_errno("读取文件", path, errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

fs::path home_directory() {
  if (auto home = env_get("HOME"); home && !home->empty()) return path_from_utf8(*home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return fs::path(entry->pw_dir);
  }
  return fs::path("/");
}

fs::path temp_directory() {
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    if (auto value = env_get(name); value && !value->empty()) return path_from_utf8(*value);
  }
  return fs::path("/tmp");
}

std::vector<fs::path> fixed_drive_roots() {
  fs::path home = home_directory();
  if (home.is_absolute()) return {home.root_path()};
  return {fs::path("/")};
}

}  // namespace ai_runtime
