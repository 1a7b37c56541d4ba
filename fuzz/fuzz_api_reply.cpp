// Fuzzes the tool's reading of its private server's replies: a loopback test
// server answers the test generation with the input. The first byte picks the
// form: even, a 200 reply whose body is the rest; odd, the rest written as the
// whole raw response (status line and headers included) before the server
// closes. A bad reply must surface as a runtime_error (a Chinese sentence or a
// network failure) or, for a Content-Length that is not a number, the HTTP
// client's UnusableReply, and its text must be valid UTF-8 however broken
// the reply, since it becomes a line of the log; any other exception escapes
// and counts as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/text.h"
#include "fuzz/fuzz_world.h"
#include "setup/server_api.h"
#include "tests/support/http_test_server.h"

namespace {

std::mutex reply_mutex;
std::string reply_bytes;
bool reply_raw = false;

void serve_reply(const test_support::TestHttpRequest&, test_support::TestConnection& connection) {
  std::string bytes;
  bool raw;
  {
    std::lock_guard<std::mutex> lock(reply_mutex);
    bytes = reply_bytes;
    raw = reply_raw;
  }
  if (raw) {
    connection.write(bytes);
    connection.close();
  } else {
    test_support::send_response(connection, 200, {{"Content-Type", "application/json"}}, bytes);
  }
}

// The test server keeps every connection's thread until it stops, so a fresh
// server takes over now and then to keep a long run's threads bounded.
std::unique_ptr<test_support::TestHttpServer> server;
int served_inputs = 0;

void renew_server_now_and_then() {
  if (server && ++served_inputs % 500 != 0) return;
  server.reset();
  server = std::make_unique<test_support::TestHttpServer>(serve_reply);
  ai_runtime::env_set("PARLAVO_TEST_OLLAMA_PORT", std::to_string(server->port()));
}

void require_readable(const char* text) {
  if (!ai_runtime::is_valid_utf8(text) || *text == '\0') std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_support::fuzz_world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return -1;
  renew_server_now_and_then();
  {
    std::lock_guard<std::mutex> lock(reply_mutex);
    reply_raw = (data[0] & 1) != 0;
    reply_bytes.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  try {
    model_setup::check_generate_reply(model_setup::api_json("/api/generate", model_setup::verify_payload(), 2000));
  } catch (const std::runtime_error& failure) {
    require_readable(failure.what());
  } catch (const ai_runtime::UnusableReply& failure) {
    require_readable(failure.what());
  }
  return 0;
}
