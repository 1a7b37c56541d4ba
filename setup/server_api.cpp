/*
 * Writes requests to the private server, sends them and turns each reply into JSON or an
 * exception. api_json() is the one path to the network: server_ready() reduces its outcome to a
 * bool, and a test generation sends verify_payload() through it, then gives the reply to
 * check_generate_reply(). Nothing is kept between calls.
 */
#include "setup/server_api.h"

#include <stdexcept>

#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "setup/json_truth.h"

namespace model_setup {

std::string ollama_host_address() { return "127.0.0.1:" + std::to_string(ai_runtime::model_identity().ollama_port); }

std::string ollama_host() { return "http://" + ollama_host_address(); }

// Recurses into containers, so {"a":[1,2]} becomes {"a": [1, 2]}; members keep the order in which
// they were inserted, and an empty container gives {} or [].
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
  // Leading zeros go because the lengths are compared as text, which no odd or huge header value
  // can overflow: "0012" becomes "12", "000" becomes "0", and a missing header stays empty and
  // skips the check.
  std::size_t digits = length.find_first_not_of('0');
  std::string announced = digits == std::string::npos ? (length.empty() ? "" : "0") : length.substr(digits);
  // With a Transfer-Encoding the body's size is not given by Content-Length, so the two are not
  // compared.
  if (!announced.empty() && !response.header("Transfer-Encoding") && announced != std::to_string(body.size())) {
    throw ai_runtime::NetworkError("网络连接失败：本地 AI 服务的回复不完整（收到 " + std::to_string(body.size()) +
                                   " 字节，应为 " + ai_runtime::utf8_replace_invalid(announced) + " 字节）。");
  }
  response.close();
  if (!ai_runtime::is_valid_utf8(body)) throw std::runtime_error("本地 AI 服务的回复不是有效的 UTF-8 文本。");
  // The false turns off the parser's exceptions: bad JSON comes back as a discarded value, and the
  // caller gets the message below instead of a parser error.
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
  // Without this Ollama streams many JSON objects, one per line, which api_json() would reject as
  // a single document.
  payload["stream"] = false;
  payload["options"] = nlohmann::ordered_json::object();
  payload["options"]["num_predict"] = 8;
  return payload;
}

void check_generate_reply(const nlohmann::json& reply) {
  if (!reply.is_object()) throw std::runtime_error("本地 AI 服务的回复格式不正确。");
  auto done = reply.find("done");
  // The missing key is tested first, since the end iterator must not be dereferenced.
  if (done == reply.end() || !json_truthy(*done)) throw std::runtime_error("翻译模型响应不完整。");
}

}  // namespace model_setup
