// An exclusive lock held by the operating system on a lock file: flock() on
// POSIX, LockFileEx() on Windows. The system drops it when its holder ends in
// any way, a crash or a kill included, so a lock left behind never blocks.
//
// A lock conflicts with every other FileLock on the same file, in another
// process or in another thread of this one (flock() locks belong to the open
// file, not to the process, unlike fcntl() record locks; LockFileEx() locks
// belong to the handle). The lock file itself is created when missing and
// stays: deleting it would let a waiter lock a file that is no longer the one
// at the path.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

// The owner of one held lock; releasing it (or destroying the owner) unlocks
// and closes the file. Move-only; an empty FileLock holds nothing.
class FileLock {
 public:
  // The open, locked file. The platform's source derives from it what holds
  // the system's handle and lets go of the lock on destruction, so that this
  // header pulls in no system header.
  class Handle {
   public:
    virtual ~Handle() = default;
  };

  FileLock();
  explicit FileLock(std::unique_ptr<Handle> file);
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  bool held() const { return file_ != nullptr; }
  void release();

 private:
  std::unique_ptr<Handle> file_;
};

// The lock file is missing and its place cannot be written: a read-only
// volume, or a directory this user may not write. Nothing of ours can be
// written there either, so a caller may go on without that lock.
class LockPlaceReadOnly : public FileSystemError {
 public:
  using FileSystemError::FileSystemError;
};

// One try: the lock, or none when another holder has it. The lock file is
// opened without following a link at its name: a link there is removed and
// the file made anew (FileSystemError when it cannot be removed). Creates the lock
// file (not its directory) when missing; an existing lock file that cannot
// be opened for writing (read-only, or on a read-only volume) is opened for
// reading, which is enough for the lock. Raises LockPlaceReadOnly as said
// above, FileSystemError when the file cannot be opened or locked for
// another reason.
std::optional<FileLock> try_lock_file(const fs::path& lock_file);

// Creates `dir` with its missing parents, as create_directories does, but
// raises LockPlaceReadOnly when the place cannot be written.
void create_lock_directory(const fs::path& dir);

// Waits until the lock is free and takes it. While another holds it,
// `on_wait` is called once, before the first pause, and `cancelled` is asked
// at least every 100 ms; DownloadCancelled is raised when it says so. A free
// lock is taken without asking `cancelled`.
FileLock wait_for_file_lock(const fs::path& lock_file, const CancelledCallback& cancelled = {},
                            const std::function<void()>& on_wait = {});

// For the platforms' try_lock_file: removes the link found at `lock_file`,
// or raises FileSystemError saying that a link is there.
void remove_link_in_lock_place(const fs::path& lock_file);

}  // namespace ai_runtime
