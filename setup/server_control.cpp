#include "setup/server_control.h"

#include <chrono>
#include <stdexcept>

#include "ai_runtime/http_client.h"
#include "setup/json_truth.h"
#include "setup/model_setup_app.h"
#include "ai_runtime/platform_env.h"
#include "ai_runtime/process.h"
#include "ai_runtime/text.h"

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

std::string ollama_host_address() {
  return "127.0.0.1:" + std::to_string(ai_runtime::model_identity().ollama_port);
}

std::string ollama_host() { return "http://" + ollama_host_address(); }

std::string json_default_form(const nlohmann::ordered_json& value) {
  // nlohmann's dump has no separators with blanks, so containers are written
  // here and only scalars (strings escaped to ASCII) are left to it.
  if (value.is_object()) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, member] : value.items()) {
      if (!first) text += ", ";
      first = false;
      text += nlohmann::ordered_json(key).dump(-1, ' ', true);
      text += ": ";
      text += json_default_form(member);
    }
    return text + "}";
  }
  if (value.is_array()) {
    std::string text = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) text += ", ";
      first = false;
      text += json_default_form(element);
    }
    return text + "]";
  }
  return value.dump(-1, ' ', true);
}

nlohmann::json api_json(const std::string& path, const std::optional<nlohmann::ordered_json>& payload,
                        std::optional<int> timeout_ms) {
  ai_runtime::HttpRequest request;
  request.url = ollama_host() + path;
  request.headers.emplace_back("Content-Type", "application/json");
  request.timeout_ms = timeout_ms.value_or(ai_runtime::runtime_limits().api_timeout_ms);
  if (payload) {
    request.method = "POST";
    request.body = json_default_form(*payload);
  } else {
    request.method = "GET";
  }
  ai_runtime::HttpResponse response = ai_runtime::http_send(request);
  std::string body = response.read_all();
  // The client hands over a body cut short like a whole one; here that would
  // be a verdict drawn from half a reply.
  std::string length = ai_runtime::trim(response.header("Content-Length").value_or(""));
  std::size_t digits = length.find_first_not_of('0');
  std::string announced = digits == std::string::npos ? (length.empty() ? "" : "0") : length.substr(digits);
  if (!announced.empty() && !response.header("Transfer-Encoding") && announced != std::to_string(body.size())) {
    throw ai_runtime::NetworkError("网络连接失败：本地 AI 服务的回复不完整（收到 " + std::to_string(body.size()) +
                                   " 字节，应为 " + ai_runtime::utf8_replace_invalid(announced) + " 字节）。");
  }
  response.close();
  if (!ai_runtime::is_valid_utf8(body)) throw std::runtime_error("本地 AI 服务的回复不是有效的 UTF-8 文本。");
  nlohmann::json reply = nlohmann::json::parse(body, nullptr, false);
  if (reply.is_discarded()) throw std::runtime_error("本地 AI 服务的回复不是有效的 JSON。");
  return reply;
}

bool server_ready() {
  try {
    api_json("/api/tags", std::nullopt, ai_runtime::runtime_limits().probe_timeout_ms);
    return true;
  } catch (...) {
    return false;
  }
}

nlohmann::ordered_json verify_payload() {
  nlohmann::ordered_json payload;
  payload["model"] = MODEL;
  payload["prompt"] = "Reply with only OK. /no_think";
  payload["stream"] = false;
  payload["options"] = nlohmann::ordered_json::object();
  payload["options"]["num_predict"] = 8;
  return payload;
}

void check_generate_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) throw std::runtime_error("本地 AI 服务的回复格式不正确。");
  auto done = reply.find("done");
  if (done == reply.end() || !json_truthy(*done)) throw std::runtime_error("翻译模型响应不完整。");
}

void SetupSession::start_server() {
  if (server_ready()) {
    log("已检测到安装器专用 Ollama 服务。");
    return;
  }
  set_progress(std::nullopt, "正在启动本地 AI 服务...");
  ai_runtime::ProcessOptions options;
  options.program = ollama_exe;
  options.args = {"serve"};
  options.env = ai_runtime::ollama_environment();
  // The server this tool starts must not outlive it, even when the tool is
  // killed: on Windows the job object also takes the runners it starts.
  options.die_with_parent = true;
  server_process = ai_runtime::start_process(options);
  for (int iteration = 0; iteration < START_WAIT_ITERATIONS; ++iteration) {
    if (cancelled()) throw ai_runtime::DownloadCancelled();
    if (server_ready()) return;
    ai_runtime::pause_seconds(1);
  }
  throw std::runtime_error("本地 AI 服务启动超时。");
}

void SetupSession::verify_model() {
  set_progress(std::nullopt, "正在验证翻译模型可用性...");
  check_generate_reply(api_json("/api/generate", verify_payload(), ai_runtime::runtime_limits().generate_timeout_ms));
}

void SetupSession::stop_server() {
  if (!server_process || !server_process->running()) return;
#ifdef _WIN32
  std::wstring system_dir(MAX_PATH, L'\0');
  UINT length = GetSystemDirectoryW(system_dir.data(), static_cast<UINT>(system_dir.size()));
  if (length > 0 && length < system_dir.size()) {
    system_dir.resize(length);
    ai_runtime::ProcessOptions taskkill;
    // By its full path, so nothing named taskkill in the current or the
    // application's directory is run instead.
    taskkill.program = fs::path(system_dir) / L"taskkill.exe";
    taskkill.args = {"/PID", std::to_string(server_process->pid()), "/T", "/F"};
    try {
      // A taskkill that failed (Wine's refuses "/T") ends nothing: the
      // server is ended at once rather than after the settle time.
      if (ai_runtime::start_process(taskkill).wait() != 0) server_process->kill();
    } catch (const std::exception&) {
      // A missing or failing taskkill leaves the job object to end the tree.
    }
  }
  if (!server_process->wait(TASKKILL_SETTLE)) {
    server_process->kill();
    // The next tool on this root may start once this one ends: the port must
    // be free by then, not held by a server still dying.
    server_process->wait(KILL_SETTLE);
  }
#else
  server_process->terminate();
  if (!server_process->wait(STOP_GRACE)) {
    server_process->kill();
    server_process->wait(KILL_SETTLE);
  }
#endif
}

}  // namespace model_setup
