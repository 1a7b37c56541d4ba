#include "setup/server_control.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "ai_runtime/ai_runtime.h"
#include "setup/server_api.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace model_setup {

namespace {
constexpr int START_WAIT_ITERATIONS = 60;
constexpr auto STOP_GRACE = std::chrono::seconds(5);
constexpr auto KILL_SETTLE = std::chrono::seconds(2);
#ifdef _WIN32
// taskkill's /T is refused by Wine; the job object still ends the tree.
constexpr auto TASKKILL_SETTLE = std::chrono::seconds(2);
#endif
}  // namespace

ServerControl::ServerControl(SetupSession& session, std::filesystem::path ollama_exe)
    : session_(session), ollama_exe_(std::move(ollama_exe)) {}

void ServerControl::start_server() {
  if (server_ready()) {
    session_.log("已检测到安装器专用 Ollama 服务。");
    return;
  }
  session_.set_progress(std::nullopt, "正在启动本地 AI 服务...");
  ai_runtime::ProcessOptions options;
  options.program = ollama_exe_;
  options.args = {"serve"};
  options.env = ai_runtime::ollama_environment();
  // The server this tool starts must not outlive it, even when the tool is
  // killed: on Windows the job object also takes the runners it starts.
  options.die_with_parent = true;
  server_process_ = ai_runtime::start_process(options);
  for (int iteration = 0; iteration < START_WAIT_ITERATIONS; ++iteration) {
    if (session_.cancelled()) throw ai_runtime::DownloadCancelled();
    if (server_ready()) return;
    ai_runtime::pause_seconds(1);
  }
  throw std::runtime_error("本地 AI 服务启动超时。");
}

void ServerControl::verify_model() {
  session_.set_progress(std::nullopt, "正在验证翻译模型可用性...");
  check_generate_reply(api_json("/api/generate", verify_payload(), ai_runtime::runtime_limits().generate_timeout_ms));
}

void ServerControl::stop_server() {
  if (!server_process_ || !server_process_->running()) return;
#ifdef _WIN32
  std::wstring system_dir(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(system_dir.data(), static_cast<UINT>(system_dir.size()));
  if (length > 0 && length < system_dir.size()) {
    system_dir.resize(length);
    ai_runtime::ProcessOptions taskkill;
    // By its full path, so nothing named taskkill in the current or the
    // application's directory is run instead.
    taskkill.program = std::filesystem::path(system_dir) / L"taskkill.exe";
    taskkill.args = {"/PID", std::to_string(server_process_->pid()), "/T", "/F"};
    try {
      // A taskkill that failed (Wine's refuses "/T") ends nothing: the
      // server is ended at once rather than after the settle time.
      if (ai_runtime::start_process(taskkill).wait() != 0) server_process_->kill();
    } catch (const std::exception&) {
      // A missing or failing taskkill leaves the job object to end the tree.
    }
  }
  if (!server_process_->wait(TASKKILL_SETTLE)) {
    server_process_->kill();
    // The next tool on this root may start once this one ends: the port must
    // be free by then, not held by a server still dying.
    server_process_->wait(KILL_SETTLE);
  }
#else
  server_process_->terminate();
  if (!server_process_->wait(STOP_GRACE)) {
    server_process_->kill();
    server_process_->wait(KILL_SETTLE);
  }
#endif
}

}  // namespace model_setup
