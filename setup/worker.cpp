#include "setup/worker.h"

#include <exception>
#include <stdexcept>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/tool_support.h"
#include "setup/copy_status.h"
#include "setup/reuse.h"
#include "setup/root_lock.h"
#include "setup/server_api.h"

namespace model_setup {

namespace fs = std::filesystem;

namespace {

// The failed outcome's lines and status, before its finish.
void fail(SetupSession& session, const std::string& reason) {
  session.log("模型准备失败：" + reason);
  session.log("主程序已经安装完成，可稍后在软件内重试模型准备。");
  session.set_progress(0, "模型准备失败，主程序仍可使用");
}

// A given root in a temporary folder is not used (the system may empty such a
// folder at any time); the user reads why, in place of a silent change.
void log_refused_temporary_root(SetupSession& session, const fs::path& root) {
  const std::string given = ai_runtime::trim(ai_runtime::env_get("OLLAMA_MODELS").value_or(""));
  if (given.empty()) return;
  const fs::path configured = ai_runtime::path_from_utf8(ai_runtime::expand_path_text(given));
  if (ai_runtime::paths_equal(configured, root) || !ai_runtime::is_temporary_path(configured)) return;
  session.log("指定的模型存放位置 " + ai_runtime::path_to_utf8(configured) +
              " 在临时文件夹中，系统清理时可能被删除，因此没有使用它。");
}

// What the download adds to the model file in this run, in every outcome:
// the size of the unfinished or finished file at the end less its size at
// the start.
class FetchCounter {
 public:
  FetchCounter(SetupSession& session, const fs::path& destination)
      : session_(session), destination_(destination), before_(held()) {}
  FetchCounter(const FetchCounter&) = delete;
  FetchCounter& operator=(const FetchCounter&) = delete;
  ~FetchCounter() {
    const std::uint64_t after = held();
    if (after > before_) session_.add_fetched_bytes(after - before_);
  }

 private:
  std::uint64_t held() const {
    if (auto size = ai_runtime::file_size_if_regular(destination_)) return *size;
    return ai_runtime::file_size_if_regular(ai_runtime::partial_path_of(destination_)).value_or(0);
  }
  SetupSession& session_;
  fs::path destination_;
  std::uint64_t before_;
};

}  // namespace

void worker(SetupSession& session, ServerControl& server, const std::optional<fs::path>& previous_root) {
  const fs::path& ollama_exe = server.ollama_exe();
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
    user_lock = hold_user_preparation(session);
    fs::path locked = ai_runtime::resolve_model_root(false);
    root_lock = hold_model_root(session, locked);
    fs::path root = ai_runtime::resolve_model_root(true, session.log_callback());
    if (!ai_runtime::paths_equal(root, locked)) root_lock = hold_model_root(session, root);
    log_refused_temporary_root(session, root);
    session.log("模型存放位置：" + ai_runtime::path_to_utf8(root));
    server.start_server();
    const std::string model = MODEL;
    // The cheapest road first. migrate_previous_model may give false after it
    // moved the earlier installation's download files into the download
    // directory: the download at the end then resumes from them.
    if (model_installed()) {
      session.log("已检测到翻译模型：" + model + "，无需重复下载。");
    } else if (migrate_previous_model(session, ollama_exe, previous_root)) {
      session.log("已复用并迁移翻译模型：" + model + "。");
    } else if (repair_current_model(session, ollama_exe)) {
      session.log("已修复翻译模型：" + model + "。");
    } else {
      // A download that could not be placed in the store is not started.
      raise_if_blob_path_blocked();
      // Fixed text: the name in it does not follow MODEL.
      session.log("正在从国内魔搭下载 qwen3:8b，首次约 5GB。");
      const fs::path destination = ai_runtime::model_download_path();
      fs::path file;
      {
        // Counted before the registration moves the file away.
        const FetchCounter counter(session, destination);
        file = ai_runtime::download_model(destination, session.progress_callback(), session.log_callback(),
                                          session.cancelled_callback());
      }
      session.set_progress(std::nullopt, "模型下载完成，正在注册到 Ollama...");
      ai_runtime::import_model(ollama_exe, file, MODEL, session.log_callback(), session.cancelled_callback(),
                               copy_status(session, "正在将翻译模型写入 Ollama 模型库..."));
    }
    server.verify_model();
    session.log("翻译模型已准备完成。");
    session.set_progress(100, "翻译模型已准备完成");
  } catch (const ai_runtime::DownloadCancelled&) {
    session.log("模型准备已取消；主程序不受影响，可稍后在软件内继续。");
    session.set_progress(0, "模型准备已取消");
    outcome = Outcome::Cancelled;
  } catch (const std::exception& e) {
    // A system's text may come in its code page; the log only carries UTF-8.
    fail(session, ai_runtime::utf8_replace_invalid(e.what()));
    outcome = Outcome::Failed;
  } catch (...) {
    // Without a finish the window would wait for ever.
    fail(session, "发生未知错误。");
    outcome = Outcome::Failed;
  }
  session.finish(outcome);
  try {
    server.stop_server();
  } catch (...) {
    // The outcome has been posted; a failed stop changes nothing of it.
  }
}

}  // namespace model_setup
