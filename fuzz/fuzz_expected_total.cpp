// Fuzzes the download's reading of the reply headers that announce the size of
// the model file. A loopback test server answers with a status line and the
// input as header lines, then ends the reply. The first eight bytes of the
// input give the bytes already held, the ninth picks 206 or 200. Whatever the
// headers say, reading them must give a number or raise a runtime_error or the
// documented UnusableReply, with a text that is valid UTF-8 (it reaches the
// log); any other exception escapes and counts as a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "fuzz/fuzz_world.h"
#include "runtime/download_parts.h"
#include "tests/support/http_test_server.h"

namespace {

std::mutex reply_mutex;
std::string reply_bytes;

void serve_reply(const test_support::TestHttpRequest&, test_support::TestConnection& connection) {
  std::string bytes;
  {
    std::lock_guard<std::mutex> lock(reply_mutex);
    bytes = reply_bytes;
  }
  connection.write(bytes);
  connection.close();
}

// The test server keeps every connection's thread until it stops, so a fresh
// server takes over now and then to keep a long run's threads bounded.
std::unique_ptr<test_support::TestHttpServer> server;
int served_inputs = 0;

void renew_server_now_and_then() {
  if (server && ++served_inputs % 500 != 0) return;
  server.reset();
  server = std::make_unique<test_support::TestHttpServer>(serve_reply);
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
  if (size < 9) return -1;
  std::uint64_t downloaded = 0;
  std::memcpy(&downloaded, data, sizeof downloaded);
  const bool partial = (data[8] & 1) != 0;
  std::string headers(reinterpret_cast<const char*>(data + 9), size - 9);
  // A header block cut short would only test the client's wait for the rest.
  if (headers.find("\r\n\r\n") != std::string::npos) return -1;
  renew_server_now_and_then();
  {
    std::lock_guard<std::mutex> lock(reply_mutex);
    reply_bytes = std::string(partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n") + headers +
                  "\r\nConnection: close\r\n\r\n";
  }

  ai_runtime::HttpRequest request;
  request.url = "http://127.0.0.1:" + std::to_string(server->port()) + "/model.gguf";
  request.timeout_ms = 2000;
  try {
    ai_runtime::HttpResponse response = ai_runtime::http_send(request);
    ai_runtime::_expected_total(response, downloaded);
  } catch (const std::runtime_error& failure) {
    require_readable(failure.what());
  } catch (const ai_runtime::UnusableReply& failure) {
    require_readable(failure.what());
  }
  return 0;
}
