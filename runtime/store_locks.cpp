/*
 * Derives the lock file paths for a model store and for a download destination, and takes the
 * store and download locks by creating the lock's directory first and then waiting on the file,
 * with the caller's cancellation passed along.
 */
#include "ai_runtime/store_locks.h"

#include "ai_runtime/platform/platform_fs.h"

namespace ai_runtime {

fs::path store_work_dir(const fs::path& model_root) { return model_root / ".parlavo"; }

fs::path store_lock_path(const fs::path& model_root) { return store_work_dir(model_root) / "store.lock"; }

fs::path preparation_lock_path(const fs::path& model_root) { return store_work_dir(model_root) / "setup.lock"; }

fs::path download_lock_path(const fs::path& destination) {
  // Appending keeps the extension: `a/m.bin` gives `a/m.bin.lock`, in the destination's own
  // directory.
  fs::path lock = destination;
  lock += ".lock";
  return lock;
}

FileLock lock_download_destination(const fs::path& destination, const LogCallback& log,
                                   const CancelledCallback& cancelled) {
  fs::path lock_file = download_lock_path(destination);
  fs::path dir = lock_file.parent_path();
  // A bare file name has an empty parent, so the current directory stands in.
  ai_runtime::create_directories(dir.empty() ? fs::path(".") : dir);
  return wait_for_file_lock(lock_file, cancelled, [&] {
    if (log) log("同一个模型文件正由另一个下载写入，等待其完成后继续...");
  });
}

FileLock lock_model_store(const fs::path& model_root, const LogCallback& log, const CancelledCallback& cancelled) {
  ai_runtime::create_directories(store_work_dir(model_root));
  // Takes `store.lock` only; `setup.lock` is a separate file, so holding one does not hold the
  // other.
  return wait_for_file_lock(store_lock_path(model_root), cancelled, [&] {
    if (log) log("Ollama 模型库正由另一个注册写入，等待其完成后继续...");
  });
}

}  // namespace ai_runtime
