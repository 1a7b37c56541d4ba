// The preparation sequence: the one place where failures become log lines and
// an outcome.
#include <exception>
#include <stdexcept>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "setup/model_setup_app.h"
#include "ai_runtime/platform_fs.h"
#include "setup/reuse.h"
#include "setup/root_lock.h"
#include "setup/server_control.h"
#include "ai_runtime/text.h"

namespace model_setup {

void SetupSession::fail(const std::string& reason) {
  log("模型准备失败：" + reason);
  log("主程序已经安装完成，可稍后在软件内重试模型准备。");
  set_progress(0, "模型准备失败，主程序仍可使用");
}

void SetupSession::worker() {
  Outcome outcome = Outcome::Ready;
  // Released only after the server stop below, so that a tool waiting for
  // this user or this root never finds our server still answering and takes
  // it for its own. The user's lock first, always: two tools never hold one
  // each and wait for the other's.
  ai_runtime::FileLock user_lock;
  ai_runtime::FileLock root_lock;
  try {
    if (!ai_runtime::is_regular_file(ollama_exe)) throw std::runtime_error("主程序内缺少 Ollama 运行库。");
    // The lock comes before the root is recorded: two tools writing the
    // marker at once make one of them fail on Windows.
    user_lock = hold_user_preparation(*this);
    fs::path locked = ai_runtime::resolve_model_root(false);
    root_lock = hold_model_root(*this, locked);
    fs::path root = ai_runtime::resolve_model_root();
    if (!ai_runtime::paths_equal(root, locked)) root_lock = hold_model_root(*this, root);
    log("模型存放位置：" + ai_runtime::path_to_utf8(root));
    start_server();
    const std::string model = MODEL;
    if (model_installed()) {
      log("已检测到翻译模型：" + model + "，无需重复下载。");
    } else if (migrate_previous_model()) {
      log("已复用并迁移翻译模型：" + model + "。");
    } else if (repair_current_model()) {
      log("已修复翻译模型：" + model + "。");
    } else {
      // A download that could not be placed in the store is not started.
      raise_if_blob_path_blocked();
      // Fixed text: the name in it does not follow MODEL.
      log("正在从国内魔搭下载 qwen3:8b，首次约 5GB。");
      fs::path file = ai_runtime::download_model(ai_runtime::model_download_path(), progress_callback(),
                                                 log_callback(), cancelled_callback());
      set_progress(std::nullopt, "模型下载完成，正在注册到 Ollama...");
      ai_runtime::import_model(ollama_exe, file, MODEL, log_callback(), cancelled_callback());
    }
    verify_model();
    log("翻译模型已准备完成。");
    set_progress(100, "翻译模型已准备完成");
  } catch (const ai_runtime::DownloadCancelled&) {
    log("模型准备已取消；主程序不受影响，可稍后在软件内继续。");
    set_progress(0, "模型准备已取消");
    outcome = Outcome::Cancelled;
  } catch (const std::exception& e) {
    // A system's text may come in its code page; the log only carries UTF-8.
    fail(ai_runtime::utf8_replace_invalid(e.what()));
    outcome = Outcome::Failed;
  } catch (...) {
    // Without a finish the window would wait for ever.
    fail("发生未知错误。");
    outcome = Outcome::Failed;
  }
  finish(outcome);
  try {
    stop_server();
  } catch (...) {
    // The outcome has been posted; a failed stop changes nothing of it.
  }
}

}  // namespace model_setup
