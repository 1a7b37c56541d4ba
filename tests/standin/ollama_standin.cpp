// ollama_standin: a stand-in for the Ollama runtime, for tests. It does what
// the tool relies on and nothing more:
//
//   serve         listens at OLLAMA_HOST (host:port, no scheme) and serves the
//                 store under OLLAMA_MODELS, read anew on every request:
//                 GET /api/tags, POST /api/show, POST /api/generate (one JSON
//                 object; done true only when the manifest, its blobs and
//                 their sizes are in place and the config blob matches its
//                 digest).
//   show NAME     asks the server at OLLAMA_HOST over HTTP; prints the
//                 model's details and exits 0, or prints
//                 "Error: model '<name>' not found" and exits 1.
//   print-args    (hidden) prints its arguments as one JSON array line.
//   emit PIECE... (hidden) writes each piece in turn: "out:HEX" or "err:HEX"
//                 writes the bytes to stdout or stderr, "fill:N" writes N
//                 bytes "A" to stdout, "exit:N" ends with N.
//   spawn-sleeper FILE  (hidden) starts "serve" in hold mode with
//                 die_with_parent, writes its pid to FILE, then waits forever.
//
// Every start appends one JSON line to the file named by OLLAMA_STANDIN_RECORD
// (when set): {"args":[...],"env":{...}} with the values of OLLAMA_HOST,
// OLLAMA_MODELS, OLLAMA_NUM_PARALLEL, OLLAMA_MAX_LOADED_MODELS, NO_COLOR, TERM
// and OLLAMA_NOPRUNE (null when unset), and "pid".
//
// Switches, read from the environment:
//   OLLAMA_STANDIN_START_DELAY_MS=ms     serve waits this long before listening
//   OLLAMA_STANDIN_EXIT=status           serve exits at once with this status
//   OLLAMA_STANDIN_HOLD=1                serve accepts connections, never answers
//   OLLAMA_STANDIN_READY_FILE=file       serve writes its pid there once it listens
//   OLLAMA_STANDIN_SHOW_HANG=1           show never ends
//   OLLAMA_STANDIN_SHOW_STATUS=n         show asks no server: prints
//   OLLAMA_STANDIN_SHOW_OUTPUT=text        the text as it is and exits n
//   OLLAMA_STANDIN_GENERATE_NOT_DONE=1   generate answers done false
//   OLLAMA_STANDIN_GENERATE_DELAY_MS=ms  generate answers after this long
//   OLLAMA_STANDIN_TAGS_REPLY=kind       /api/tags answers broken: kind is
//   OLLAMA_STANDIN_GENERATE_REPLY=kind   invalid-utf8, not-json, error (500) or
//                                        short-body (fewer bytes than its
//                                        Content-Length, then a close)
#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/sha256.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/http_test_server.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

using json = nlohmann::json;
using ai_runtime::env_get;
namespace fs = std::filesystem;

std::string env_or(const char* name, const std::string& fallback = {}) {
  auto v = env_get(name);
  return v ? *v : fallback;
}

long long env_number(const char* name, long long fallback) {
  auto v = env_get(name);
  if (!v || ai_runtime::trim(*v).empty()) return fallback;
  return std::stoll(*v);
}

bool env_flag(const char* name) {
  auto v = env_get(name);
  return v && ai_runtime::trim(*v) == "1";
}

long current_pid() {
#ifdef _WIN32
  return static_cast<long>(GetCurrentProcessId());
#else
  return static_cast<long>(getpid());
#endif
}

void record_start(const std::vector<std::string>& args) {
  auto file = env_get("OLLAMA_STANDIN_RECORD");
  if (!file || file->empty()) return;
  json line;
  line["args"] = args;
  json env = json::object();
  for (const char* name : {"OLLAMA_HOST", "OLLAMA_MODELS", "OLLAMA_NUM_PARALLEL", "OLLAMA_MAX_LOADED_MODELS",
                           "NO_COLOR", "TERM", "OLLAMA_NOPRUNE"}) {
    auto v = env_get(name);
    env[name] = v ? json(*v) : json(nullptr);
  }
  line["env"] = env;
  line["pid"] = current_pid();
  std::ofstream out(ai_runtime::path_from_utf8(*file), std::ios::binary | std::ios::app);
  out << line.dump() + "\n" << std::flush;
}

void sleep_ms(long long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

[[noreturn]] void sleep_forever() {
  for (;;) sleep_ms(60000);
}

std::string host_address() { return env_or("OLLAMA_HOST", "127.0.0.1:11434"); }

// ---- The store --------------------------------------------------------------
// Laid out as the Ollama runtime lays it out, spelled here and not taken from
// the library's store paths: a stand-in that shared them would share their
// mistakes.

fs::path store_root() { return ai_runtime::path_from_utf8(env_or("OLLAMA_MODELS")); }

struct ModelRef {
  std::string name, tag;
};

ModelRef parse_name(const std::string& model) {
  std::string text = ai_runtime::ascii_lower(ai_runtime::trim(model));
  auto colon = text.find(':');
  if (colon == std::string::npos) return {text, "latest"};
  std::string tag = text.substr(colon + 1);
  return {text.substr(0, colon), tag.empty() ? "latest" : tag};
}

fs::path library_dir() { return store_root() / "manifests" / "registry.ollama.ai" / "library"; }

fs::path blob_path(const std::string& digest) {
  std::string name = digest;
  if (name.rfind("sha256:", 0) == 0) name = "sha256-" + name.substr(7);
  return store_root() / "blobs" / ai_runtime::path_from_utf8(name);
}

std::optional<std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<json> read_manifest(const std::string& model) {
  ModelRef ref = parse_name(model);
  std::error_code ec;
  fs::path path = library_dir() / ai_runtime::path_from_utf8(ref.name) / ai_runtime::path_from_utf8(ref.tag);
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  auto text = read_whole(path);
  if (!text) return std::nullopt;
  json manifest = json::parse(*text, nullptr, false);
  if (manifest.is_discarded() || !manifest.is_object()) return std::nullopt;
  return manifest;
}

// Empty when the model can run; else what is wrong with it.
std::string model_problem(const json& manifest) {
  try {
    const json& config = manifest.at("config");
    std::string digest = config.at("digest").get<std::string>();
    auto bytes = read_whole(blob_path(digest));
    if (!bytes) return "config blob missing: " + digest;
    if (bytes->size() != config.at("size").get<std::uint64_t>()) return "config blob has the wrong size";
    if ("sha256:" + ai_runtime::sha256_hex(*bytes) != digest) return "config blob does not match its digest";
    if (json::parse(*bytes, nullptr, false).is_discarded()) return "config blob is not JSON";
    const json& layers = manifest.at("layers");
    if (!layers.is_array() || layers.empty()) return "manifest names no layers";
    for (const json& layer : layers) {
      std::string layer_digest = layer.at("digest").get<std::string>();
      std::error_code ec;
      fs::path path = blob_path(layer_digest);
      if (!fs::is_regular_file(path, ec)) return "blob missing: " + layer_digest;
      if (fs::file_size(path, ec) != layer.at("size").get<std::uint64_t>())
        return "blob has the wrong size: " + layer_digest;
    }
  } catch (const std::exception& e) {
    return std::string("manifest unreadable: ") + e.what();
  }
  return {};
}

json list_models() {
  json models = json::array();
  std::error_code ec;
  for (const auto& model_dir : fs::directory_iterator(library_dir(), ec)) {
    std::error_code ec2;
    for (const auto& tag : fs::directory_iterator(model_dir.path(), ec2)) {
      if (!tag.is_regular_file()) continue;
      auto text = read_whole(tag.path());
      json entry;
      entry["name"] =
          ai_runtime::path_to_utf8(model_dir.path().filename()) + ":" + ai_runtime::path_to_utf8(tag.path().filename());
      entry["model"] = entry["name"];
      entry["digest"] = ai_runtime::sha256_hex(text.value_or(""));
      models.push_back(entry);
    }
  }
  json reply;
  reply["models"] = models;
  return reply;
}

// ---- serve --------------------------------------------------------------------

void send_json(test_support::TestConnection& c, int status, const json& body) {
  test_support::send_response(c, status, {{"Content-Type", "application/json; charset=utf-8"}}, body.dump());
}

void send_error(test_support::TestConnection& c, int status, const std::string& message) {
  send_json(c, status, json{{"error", message}});
}

// Sends the broken reply `kind` names; false when there is none.
bool send_broken(test_support::TestConnection& c, const std::string& kind) {
  if (kind == "invalid-utf8") {
    test_support::send_response(c, 200, {{"Content-Type", "application/json"}},
                                "{\"done\":true,\"response\":\"\xff\xfe\"}");
  } else if (kind == "not-json") {
    test_support::send_response(c, 200, {{"Content-Type", "text/plain"}}, "this is not JSON");
  } else if (kind == "short-body") {
    c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 40\r\n\r\n{\"done\": true}");
    c.close();
  } else if (kind == "error") {
    send_error(c, 500, "stand-in error");
  } else {
    return false;
  }
  return true;
}

json request_body(const test_support::TestHttpRequest& request) {
  json body = json::parse(request.body, nullptr, false);
  return body.is_object() ? body : json::object();
}

std::string requested_model(const json& body) {
  if (body.contains("model") && body["model"].is_string()) return body["model"];
  if (body.contains("name") && body["name"].is_string()) return body["name"];
  return {};
}

void handle(const test_support::TestHttpRequest& request, test_support::TestConnection& c) {
  if (env_flag("OLLAMA_STANDIN_HOLD")) {
    while (c.wait_for(std::chrono::milliseconds(1000))) {
    }
    return;
  }
  std::string path = request.target.substr(0, request.target.find('?'));
  if (path == "/api/tags" && request.method == "GET") {
    if (send_broken(c, env_or("OLLAMA_STANDIN_TAGS_REPLY"))) return;
    send_json(c, 200, list_models());
  } else if (path == "/api/show" && request.method == "POST") {
    std::string model = requested_model(request_body(request));
    auto manifest = read_manifest(model);
    if (!manifest) return send_error(c, 404, "model '" + model + "' not found");
    std::string problem = model_problem(*manifest);
    if (!problem.empty()) return send_error(c, 500, problem);
    send_json(c, 200, json{{"modelfile", "FROM " + model}, {"details", {{"format", "gguf"}, {"family", "qwen3"}}}});
  } else if (path == "/api/generate" && request.method == "POST") {
    long long delay = env_number("OLLAMA_STANDIN_GENERATE_DELAY_MS", 0);
    if (delay > 0 && !c.wait_for(std::chrono::milliseconds(delay))) return;
    if (send_broken(c, env_or("OLLAMA_STANDIN_GENERATE_REPLY"))) return;
    std::string model = requested_model(request_body(request));
    auto manifest = read_manifest(model);
    if (!manifest) return send_error(c, 404, "model '" + model + "' not found");
    std::string problem = model_problem(*manifest);
    if (!problem.empty()) return send_error(c, 500, problem);
    bool done = !env_flag("OLLAMA_STANDIN_GENERATE_NOT_DONE");
    json reply{{"model", model},        {"created_at", "2026-01-01T00:00:00Z"},
               {"response", "OK"},      {"done", done},
               {"done_reason", "stop"}, {"total_duration", 1000},
               {"eval_count", 1}};
    send_json(c, 200, reply);
  } else {
    send_error(c, 404, "not found");
  }
}

int serve() {
  if (auto status = env_get("OLLAMA_STANDIN_EXIT"); status && !ai_runtime::trim(*status).empty())
    return std::stoi(*status);
  long long delay = env_number("OLLAMA_STANDIN_START_DELAY_MS", 0);
  if (delay > 0) sleep_ms(delay);
  std::string address = host_address();
  auto colon = address.rfind(':');
  std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  int port = colon == std::string::npos ? 11434 : std::stoi(address.substr(colon + 1));
  try {
    test_support::TestHttpServer server(handle, host, port);
    if (auto ready = env_get("OLLAMA_STANDIN_READY_FILE"); ready && !ready->empty()) {
      fs::path final_path = ai_runtime::path_from_utf8(*ready);
      fs::path temp_path = final_path;
      temp_path += ".tmp";
      { std::ofstream(temp_path, std::ios::binary) << current_pid() << std::flush; }
      fs::rename(temp_path, final_path);  // whole or not there
    }
    sleep_forever();
  } catch (const std::exception& e) {
    std::cerr << "Error: listen tcp " << address << ": " << e.what() << "\n";
    return 1;
  }
}

// ---- show ---------------------------------------------------------------------

int show(const std::string& model) {
  if (env_flag("OLLAMA_STANDIN_SHOW_HANG")) sleep_forever();
  if (auto status = env_get("OLLAMA_STANDIN_SHOW_STATUS"); status && !ai_runtime::trim(*status).empty()) {
    std::cout << env_or("OLLAMA_STANDIN_SHOW_OUTPUT") << std::flush;
    return std::stoi(*status);
  }
  ai_runtime::HttpRequest request;
  request.method = "POST";
  request.url = "http://" + host_address() + "/api/show";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = json{{"model", model}}.dump();
  request.timeout_ms = 10000;
  try {
    auto response = ai_runtime::http_send(request);
    json info = json::parse(response.read_all(), nullptr, false);
    std::cout << "  Model\n    architecture    qwen3\n    quantization    Q4_K_M\n";
    if (!info.is_discarded() && info.contains("modelfile"))
      std::cout << "  " << info["modelfile"].get<std::string>() << "\n";
    std::cout << std::flush;
    return 0;
  } catch (const ai_runtime::HttpStatusError& e) {
    if (e.status() == 404)
      std::cout << "Error: model '" << model << "' not found\n";
    else
      std::cout << "Error: " << e.what() << "\n";
  } catch (const std::exception& e) {
    std::cout << "Error: could not connect to ollama app, is it running? " << e.what() << "\n";
  }
  std::cout << std::flush;
  return 1;
}

// ---- Hidden helpers for the launcher's tests -------------------------------------

int emit(const std::vector<std::string>& pieces) {
  for (const auto& piece : pieces) {
    auto colon = piece.find(':');
    std::string kind = piece.substr(0, colon), value = colon == std::string::npos ? "" : piece.substr(colon + 1);
    if (kind == "exit") return std::stoi(value);
    if (kind == "fill") {
      const std::string block(4096, 'A');
      for (long long left = std::stoll(value); left > 0; left -= 4096) {
        std::fwrite(block.data(), 1, static_cast<std::size_t>(std::min<long long>(left, 4096)), stdout);
        std::fflush(stdout);
      }
      continue;
    }
    std::string bytes;
    for (std::size_t i = 0; i + 1 < value.size(); i += 2)
      bytes.push_back(static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16)));
    FILE* stream = kind == "err" ? stderr : stdout;
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
  }
  return 0;
}

fs::path own_executable() {
#ifdef _WIN32
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  buffer.resize(n);
  return fs::path(buffer);
#else
  return fs::read_symlink("/proc/self/exe");
#endif
}

int spawn_sleeper(const std::string& pid_file) {
  ai_runtime::ProcessOptions options;
  options.program = own_executable();
  options.args = {"serve"};
  auto env = ai_runtime::env_snapshot();
  env["OLLAMA_STANDIN_HOLD"] = "1";
  env["OLLAMA_HOST"] = "127.0.0.1:0";
  options.env = env;
  options.die_with_parent = true;
  auto child = ai_runtime::start_process(options);
  {
    std::ofstream out(ai_runtime::path_from_utf8(pid_file), std::ios::binary);
    out << child.pid() << std::flush;
  }
  sleep_forever();
}

int run(const std::vector<std::string>& args) {
  record_start(std::vector<std::string>(args.begin() + 1, args.end()));
  std::string command = args.size() > 1 ? args[1] : "";
  if (command == "serve") return serve();
  if (command == "show") {
    if (args.size() < 3) {
      std::cout << "Error: accepts 1 arg(s), received 0\n";
      return 1;
    }
    return show(args[2]);
  }
  if (command == "print-args") {
    std::cout << json(std::vector<std::string>(args.begin() + 2, args.end())).dump() << "\n" << std::flush;
    return 0;
  }
  if (command == "emit") return emit(std::vector<std::string>(args.begin() + 2, args.end()));
  if (command == "spawn-sleeper" && args.size() > 2) return spawn_sleeper(args[2]);
  std::cout << "Usage: ollama_standin serve | show NAME\n";
  return 2;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(ai_runtime::wide_to_utf8(argv[i]));
  return run(args);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
