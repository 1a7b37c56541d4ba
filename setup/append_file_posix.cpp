#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/append_file.h"

namespace model_setup {

std::optional<AppendFile> AppendFile::open(const std::filesystem::path& path, std::string& problem) {
  // O_NOFOLLOW: a link at the name fails with ELOOP instead of being followed.
  // O_NONBLOCK: a named pipe without a reader fails with ENXIO instead of
  // holding the start until someone reads it.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    problem = errno == ELOOP ? "该位置是一个链接" : ai_runtime::system_error_text(errno, path);
    return std::nullopt;
  }
  // The writes themselves wait as a log file's do.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return AppendFile(fd);
}

void AppendFile::HandleTraits::close(Handle handle) { ::close(static_cast<int>(handle)); }

bool AppendFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(static_cast<int>(handle_.get()), bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace model_setup
