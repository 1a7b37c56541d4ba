// The wait for a file lock, the same on every platform: a try, then tries
// between short pauses, with the cancellation probe asked between them.
#include <chrono>
#include <thread>

#include "file_lock.h"

namespace ai_runtime {

namespace {
// Well below the 100 ms within which a waiting caller must see a cancellation.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
}  // namespace

FileLock wait_for_file_lock(const fs::path& lock_file, const CancelledCallback& cancelled,
                            const std::function<void()>& on_wait) {
  bool waited = false;
  for (;;) {
    if (std::optional<FileLock> lock = try_lock_file(lock_file)) return std::move(*lock);
    if (!waited) {
      waited = true;
      if (on_wait) on_wait();
    }
    if (cancelled && cancelled()) throw DownloadCancelled();
    std::this_thread::sleep_for(RETRY_PAUSE);
  }
}

}  // namespace ai_runtime
