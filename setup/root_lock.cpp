#include "setup/root_lock.h"

#include <string>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/store_locks.h"

namespace model_setup {

namespace {

ai_runtime::FileLock wait_for_preparation(SetupSession& session, const std::filesystem::path& lock_file,
                                          const std::string& line) {
  return ai_runtime::wait_for_file_lock(lock_file, session.cancelled_callback(), [&] {
    session.log(line);
    session.set_progress(std::nullopt, "正在等待另一个模型准备程序完成...");
  });
}

}  // namespace

std::filesystem::path user_preparation_lock_path() { return ai_runtime::runtime_state_dir() / "model-setup.lock"; }

ai_runtime::FileLock hold_user_preparation(SetupSession& session) {
  ai_runtime::create_directories(ai_runtime::runtime_state_dir());
  return wait_for_preparation(session, user_preparation_lock_path(), "另一个模型准备程序正在运行，等待其完成后继续...");
}

ai_runtime::FileLock hold_model_root(SetupSession& session, const std::filesystem::path& root) {
  try {
    ai_runtime::create_lock_directory(ai_runtime::store_work_dir(root));
    return wait_for_preparation(session, ai_runtime::preparation_lock_path(root),
                                "另一个模型准备程序正在使用此模型位置，等待其完成后继续...");
  } catch (const ai_runtime::LockPlaceReadOnly&) {
    // A store we cannot write (an installed model on a read-only volume) is
    // one no preparation of ours can change; the user's lock still guards
    // the server, and whatever step must write there reports its failure.
    return {};
  }
}

}  // namespace model_setup
