// ServerControl: the private Ollama server of one preparation, and the
// server process this tool started, which it alone owns.
//
// start_server() reuses a server that already answers (never recorded, so
// never stopped) or starts `ollama_exe serve` and waits for it to answer,
// testing the session's cancellation before each probe. verify_model() asks
// for the test generation. stop_server() ends the started server if it still
// runs, and does nothing otherwise. All of it runs on the worker thread and
// reports only through the session.
#pragma once

#include <filesystem>
#include <optional>

#include "ai_runtime/platform/process.h"
#include "setup/setup_session.h"

namespace model_setup {

class ServerControl {
 public:
  ServerControl(SetupSession& session, std::filesystem::path ollama_exe);
  ServerControl(const ServerControl&) = delete;
  ServerControl& operator=(const ServerControl&) = delete;

  // The Ollama executable this control starts, as given.
  const std::filesystem::path& ollama_exe() const { return ollama_exe_; }

  // Raises DownloadCancelled when cancelled during the wait, the time-out's
  // "本地 AI 服务启动超时。" after the last pause, or the launcher's failure
  // (then nothing is recorded).
  void start_server();
  // Raises "翻译模型响应不完整。" or api_json's failures.
  void verify_model();
  void stop_server();

  // Whether start_server started a process of its own, and whether it runs.
  bool started_server() const { return server_process_.has_value(); }
  bool started_server_running() { return server_process_ && server_process_->running(); }

 private:
  SetupSession& session_;
  const std::filesystem::path ollama_exe_;
  std::optional<ai_runtime::ChildProcess> server_process_;
};

}  // namespace model_setup
