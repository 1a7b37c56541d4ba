// LockFileEx() on the first byte of the lock file, through a handle of its
// own: locks belong to the handle, so another handle of this process conflicts
// as one of another process does.
#include "ai_runtime/platform/file_lock.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/platform/platform_fs_native.h"
#include "runtime/platform/scoped_handle.h"

#include <windows.h>

namespace ai_runtime {

namespace {

class LockedFile final : public FileLock::Handle {
 public:
  explicit LockedFile(ScopedHandle file) : file_(std::move(file)) {}
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  // Unlocked before the close: the system frees the lock of a closed handle
  // only when it gets round to it.
  ~LockedFile() override {
    OVERLAPPED region{};
    UnlockFileEx(file_.get(), 0, 1, 0, &region);
  }

 private:
  ScopedHandle file_;
};

}  // namespace

std::optional<FileLock> try_lock_file(const fs::path& lock_file) {
  // Every sharing mode, so that other holders can open it too; not inheritable,
  // so a child never keeps this handle open.
  constexpr DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ScopedHandle file(open_without_following(lock_file, GENERIC_READ | GENERIC_WRITE, share, OPEN_ALWAYS));
  if (!file.valid() && GetLastError() == LINK_FOUND_ERROR) {
    // A link in the lock file's place (another account of a shared store
    // may put one there) is never followed: it goes, and the file is made
    // anew.
    remove_link_in_lock_place(lock_file);
    file.reset(open_without_following(lock_file, GENERIC_READ | GENERIC_WRITE, share, OPEN_ALWAYS));
  }
  if (!file.valid() && (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_WRITE_PROTECT)) {
    // LockFileEx() needs read or write access: a read-only lock file, or one
    // on a read-only store, still locks.
    const DWORD refused = GetLastError();
    file.reset(open_without_following(lock_file, GENERIC_READ, share, OPEN_EXISTING));
    if (!file.valid() && (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND))
      throw LockPlaceReadOnly(
          file_system_error("创建锁文件", lock_file, system_error_text(static_cast<int>(refused))).what());
  }
  if (!file.valid()) {
    DWORD code = GetLastError();
    // A scanner that opened the fresh file without sharing lets go in a moment.
    if (code == ERROR_SHARING_VIOLATION) return std::nullopt;
    if (code == LINK_FOUND_ERROR) throw file_system_error("打开锁文件", lock_file, LINK_IN_PLACE_REASON);
    throw file_system_error("打开锁文件", lock_file, system_error_text(static_cast<int>(code)));
  }
  OVERLAPPED region{};
  if (LockFileEx(file.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &region)) {
    return FileLock(std::make_unique<LockedFile>(std::move(file)));
  }
  DWORD code = GetLastError();
  if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::nullopt;
  throw file_system_error("锁定文件", lock_file, system_error_text(static_cast<int>(code)));
}

}  // namespace ai_runtime
