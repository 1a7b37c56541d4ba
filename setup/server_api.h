// The tool's requests to its private Ollama server on the loopback address.
//
// api_json() sends one request to ollama_host() + path: POST with the payload
// as body when one is given, GET otherwise, with "Content-Type:
// application/json" either way. The body is written in the JSON writer's
// default form of the product (", " between members and elements, ": " after
// keys, non-ASCII as \u escapes). The time-out applies to connecting and to
// each wait for data. A failed connection, time-out or non-2xx status raises
// NetworkError; a reply that is not strict UTF-8 or not JSON raises a
// runtime_error with a Chinese text.
//
// server_ready() is one probe of /api/tags (runtime_limits().probe_timeout_ms):
// true when any JSON came back, false on any failure at all.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"

namespace model_setup {

// The model the tool prepares.
inline constexpr const char* MODEL = ai_runtime::MODEL_NAME;

// The base address of the private server, "http://127.0.0.1:11435" (the port
// comes from model_identity(), so test builds may move it).
std::string ollama_host();
// The same without the scheme, "127.0.0.1:11435": the value of OLLAMA_HOST.
std::string ollama_host_address();

// The payload text exactly as api_json sends it.
std::string json_default_form(const nlohmann::ordered_json& value);

nlohmann::json api_json(const std::string& path, const std::optional<nlohmann::ordered_json>& payload = std::nullopt,
                        std::optional<int> timeout_ms = std::nullopt);

bool server_ready();

// The body of the test generation request.
nlohmann::ordered_json verify_payload();

// Throws "翻译模型响应不完整。" unless the reply is an object with a true
// `done`; a reply that is JSON but not an object has its own message.
void check_generate_reply(const nlohmann::json& reply);

}  // namespace model_setup
