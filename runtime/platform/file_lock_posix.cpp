// flock(), not fcntl(): a record lock of fcntl() belongs to the process, so a
// second thread of the same process would get it too, and closing any other
// descriptor of the file would drop it.
#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "ai_runtime/platform/file_lock.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/platform/platform_fs_native.h"
#include "runtime/platform/scoped_handle.h"

namespace ai_runtime {

namespace {

// Closing the descriptor drops the lock.
class LockedFile final : public FileLock::Handle {
 public:
  explicit LockedFile(ScopedFd fd) : fd_(std::move(fd)) {}

 private:
  ScopedFd fd_;
};

}  // namespace

std::optional<FileLock> try_lock_file(const fs::path& lock_file) {
  // O_CLOEXEC (given by open_without_following): a child started while the
  // lock is held (the server) must not keep it after this process has ended.
  ScopedFd file(open_without_following(lock_file, O_RDWR | O_CREAT));
  if (!file.valid() && errno == ELOOP) {
    // A link in the lock file's place (another account of a shared store
    // may put one there) is never followed: it goes, and the file is made
    // anew.
    remove_link_in_lock_place(lock_file);
    file = ScopedFd(open_without_following(lock_file, O_RDWR | O_CREAT));
  }
  if (!file.valid() && (errno == EROFS || errno == EACCES || errno == EPERM)) {
    // flock() needs no write access: a read-only lock file, or one on a
    // read-only store, still locks.
    const int refused = errno;
    file = ScopedFd(open_without_following(lock_file, O_RDONLY));
    if (!file.valid() && errno == ENOENT)
      throw LockPlaceReadOnly(file_system_error("创建锁文件", lock_file, system_error_text(refused)).what());
  }
  if (!file.valid() && errno == ELOOP) throw file_system_error("打开锁文件", lock_file, LINK_IN_PLACE_REASON);
  if (!file.valid()) throw file_system_error("打开锁文件", lock_file, system_error_text(errno));
  for (;;) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::make_unique<LockedFile>(std::move(file)));
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    throw file_system_error("锁定文件", lock_file, system_error_text(errno));
  }
}

}  // namespace ai_runtime
