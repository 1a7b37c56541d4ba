#include <cerrno>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/append_file.h"

namespace model_setup {

namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path, std::string& problem) {
  // O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed.
  // O_NONBLOCK: a named pipe without a reader fails with ENXIO instead of
  // holding the start until someone reads it. Read as well: a tool that
  // shortens the file reads the lines it keeps.
  const int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    problem = errno == ELOOP ? "该位置是一个链接" : ai_runtime::system_error_text(errno, path);
    return std::nullopt;
  }
  // A named pipe or a device opens for reading and writing at once, and a
  // pipe that nobody reads would hold the writes once it is full.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    problem = "该位置不是普通文件";
    return std::nullopt;
  }
  // The writes themselves wait as a log file's do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return AppendFile(fd);
}

void AppendFile::HandleTraits::close(Handle handle) { ::close(static_cast<int>(handle)); }

bool AppendFile::write(std::string_view bytes, std::string& problem) {
  if (write_all(static_cast<int>(handle_.get()), bytes)) return true;
  problem = ai_runtime::system_error_text(errno);
  return false;
}

// flock: one lock per open file, so that two RunLogs of one process exclude
// each other as two processes do. Tried without blocking until `wait` has
// passed: a blocking flock has no time limit.
bool AppendFile::lock(std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(static_cast<int>(handle_.get()), LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void AppendFile::unlock() { ::flock(static_cast<int>(handle_.get()), LOCK_UN); }

std::uint64_t AppendFile::size() const {
  struct stat info {};
  if (::fstat(static_cast<int>(handle_.get()), &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string AppendFile::read(std::uint64_t offset, std::size_t count) const {
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n =
        ::pread(static_cast<int>(handle_.get()), bytes.data() + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

bool AppendFile::replace(std::string_view bytes) {
  // Written over the start first, and only then cut short: stopped between
  // the two or halfway (killed, a failing disk), the file still holds every
  // line that was to stay, at its end as before. pwrite would append under
  // O_APPEND, so it is cleared meanwhile; the lock keeps our writers out.
  const int fd = static_cast<int>(handle_.get());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_APPEND) != 0) return false;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const bool rewritten = done == bytes.size() && ::ftruncate(fd, static_cast<off_t>(done)) == 0;
  ::fcntl(fd, F_SETFL, flags);
  return rewritten;
}

}  // namespace model_setup
