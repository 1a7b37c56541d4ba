#include "root_lock.h"

#include "platform_fs.h"
#include "store_locks.h"

namespace model_setup {

ai_runtime::FileLock hold_model_root(SetupSession& session, const std::filesystem::path& root) {
  ai_runtime::create_directories(ai_runtime::store_work_dir(root));
  return ai_runtime::wait_for_file_lock(ai_runtime::preparation_lock_path(root), session.cancelled_callback(), [&] {
    session.log("另一个模型准备程序正在使用此模型位置，等待其完成后继续...");
    session.set_progress(std::nullopt, "正在等待另一个模型准备程序完成...");
  });
}

}  // namespace model_setup
