#include "setup/server_control.h"

#include <chrono>
#include <stdexcept>
#include <utility>

#include "ai_runtime/ai_runtime.h"
#include "setup/server_api.h"
#include "setup/server_shutdown.h"

namespace model_setup {

namespace {
constexpr int START_WAIT_ITERATIONS = 60;
constexpr auto KILL_SETTLE = std::chrono::seconds(2);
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
  if (!server_process_->wait(begin_server_shutdown(*server_process_))) {
    server_process_->kill();
    // The next tool on this root may start once this one ends: the port must
    // be free by then, not held by a server still dying.
    server_process_->wait(KILL_SETTLE);
  }
}

}  // namespace model_setup
