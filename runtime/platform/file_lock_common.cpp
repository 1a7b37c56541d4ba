// What file locks do the same on every platform: the owner of a held lock,
// and the wait for one (a try, then tries between short pauses, with the
// cancellation probe asked between them).
#include <chrono>
#include <thread>

#include <system_error>

#include "ai_runtime/platform/file_lock.h"
#include "ai_runtime/platform/platform_fs.h"

namespace ai_runtime {

namespace {
// Well below the 100 ms within which a waiting caller must see a cancellation.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(50);
}  // namespace

FileLock::FileLock() = default;
FileLock::FileLock(std::unique_ptr<Handle> file) : file_(std::move(file)) {}
FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;
FileLock::~FileLock() = default;
void FileLock::release() { file_.reset(); }

void create_lock_directory(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec == std::errc::read_only_file_system || ec == std::errc::permission_denied ||
      ec == std::errc::operation_not_permitted) {
    std::error_code exists_ec;
    if (!fs::exists(dir, exists_ec)) throw LockPlaceReadOnly(file_system_error("创建目录", dir, ec.message()).what());
  }
  // Any other failure, worded as every directory failure of ours.
  ai_runtime::create_directories(dir);
}

void remove_link_in_lock_place(const fs::path& lock_file) {
  std::error_code ec;
  fs::remove(lock_file, ec);
  if (ec) {
    throw file_system_error("打开锁文件", lock_file,
                            std::string(LINK_IN_PLACE_REASON) + "，且无法删除（" + error_code_text(ec) + "）");
  }
}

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
