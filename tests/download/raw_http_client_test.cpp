// The HTTP client of the platform against the scripted raw-socket server:
// replies cut inside their header block, header bytes that trickle in, and
// relative redirects, each checked on the exact request bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/http_client.h"
#include "tests/support/scripted_server.h"

namespace {

using test_support::close_connection;
using test_support::pause_ms;
using test_support::ReplyScript;
using test_support::ScriptedServer;
using test_support::send_bytes;
using test_support::trickle;

ai_runtime::HttpRequest get(const std::string& url, int timeout_ms = 2000) {
  ai_runtime::HttpRequest request;
  request.url = url;
  request.timeout_ms = timeout_ms;
  return request;
}

// The reply as the caller sees it: its body, or the failure it raised.
std::string fetch(const ai_runtime::HttpRequest& request, bool* failed) {
  *failed = false;
  try {
    ai_runtime::HttpResponse response = ai_runtime::http_send(request);
    return response.read_all();
  } catch (const ai_runtime::NetworkError& error) {
    *failed = true;
    return error.what();
  }
}

const std::string kHead =
    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/15\r\nContent-Length: 5\r\nX-Pad: abc\r\n\r\n";

// Wherever the connection ends before the blank line, there is no reply.
TEST(RawHttpClient, ReplyCutInsideTheHeaderBlockIsANetworkFailure) {
  for (std::size_t cut = 1; cut < kHead.size() - 1; ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    ScriptedServer server({{send_bytes(kHead.substr(0, cut)), close_connection()}});
    bool failed = false;
    std::string got = fetch(get(server.url("/f")), &failed);
    EXPECT_TRUE(failed) << "handed over: " << got;
  }
#ifndef _WIN32
  // Wine's winhttp crashes on a reset inside the header block (a fault of
  // Wine's, in remove_data), so this row runs on the Linux build only.
  for (std::size_t cut = 1; cut < kHead.size() - 1; cut += 5) {
    SCOPED_TRACE("reset after byte " + std::to_string(cut));
    ScriptedServer server({{send_bytes(kHead.substr(0, cut)), test_support::reset_connection()}});
    bool failed = false;
    std::string got = fetch(get(server.url("/f")), &failed);
    EXPECT_TRUE(failed) << "handed over: " << got;
  }
#endif
  ScriptedServer whole({{send_bytes(kHead + "hello"), close_connection()}});
  bool failed = false;
  EXPECT_EQ(fetch(get(whole.url("/f")), &failed), "hello");
  EXPECT_FALSE(failed);
}

// Header bytes 100 ms apart against a 2500 ms limit: every byte restarts the
// wait, however long the whole block takes (here 44 bytes, 4.4 s). The gap is
// far below the limit, so that a loaded machine, which may delay a byte by
// a second or more, does not make it a silence.
TEST(RawHttpClient, HeaderBytesThatTrickleInRestartTheWait) {
  const int limit_ms = 2500;
  ReplyScript script{send_bytes("HTTP/1.1 200 OK\r\n")};
  script += trickle("Content-Length: 5\r\nX-Trickle: 0123456789\r\n\r\n", 100);
  script += send_bytes("hello");
  ScriptedServer server({script});
  auto started = std::chrono::steady_clock::now();
  bool failed = false;
  EXPECT_EQ(fetch(get(server.url("/f"), limit_ms), &failed), "hello");
  EXPECT_FALSE(failed);
  EXPECT_GT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(limit_ms));
}

// A silence longer than the limit in the middle of the header block is a
// time-out.
TEST(RawHttpClient, StallInsideTheHeaderBlockTimesOut) {
  ScriptedServer server({{send_bytes("HTTP/1.1 200 OK\r\nContent-"), pause_ms(3000), send_bytes("Length: 0\r\n\r\n")}});
  bool failed = false;
  std::string text = fetch(get(server.url("/f"), 500), &failed);
  EXPECT_TRUE(failed);
  EXPECT_EQ(text.rfind("网络连接超时", 0), 0u) << text;
}

struct RedirectRow {
  std::string from, location, target;
};

// Relative Location values, resolved against the address that gave them; the
// fragment is never sent.
TEST(RawHttpClient, RelativeRedirectsAreResolvedAgainstTheirBase) {
  const std::vector<RedirectRow> rows = {
      {"/x/y/a.gguf", "../z/x.gguf", "/x/z/x.gguf"},
      {"/a/b/c", "?sig=1", "/a/b/c?sig=1"},
      {"/a/b/c?old=1", "final.gguf#frag", "/a/b/final.gguf"},
      {"/a/b/c", "/abs/path?q=1#f", "/abs/path?q=1"},
      {"/a/b/c", "./", "/a/b/"},
      {"/a/b/c", "../../../up", "/up"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.location);
    ScriptedServer server(
        {{send_bytes("HTTP/1.1 302 Found\r\nLocation: " + row.location + "\r\nContent-Length: 0\r\n\r\n"),
          close_connection()},
         {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), close_connection()}});
    auto request = get(server.url(row.from));
    request.headers = {{"Range", "bytes=7-"}};
    bool failed = false;
    EXPECT_EQ(fetch(request, &failed), "ok");
    auto requests = server.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(test_support::request_target(requests[0]), row.from);
    EXPECT_EQ(test_support::request_target(requests.back()), row.target);
    EXPECT_EQ(test_support::request_header(requests.back(), "Range"), "bytes=7-");
    // WinHTTP under Wine has been seen to send a request once more on a
    // connection of its own; none may go anywhere else.
    for (const auto& sent : requests) {
      const std::string target = test_support::request_target(sent);
      EXPECT_TRUE(target == row.from || target == row.target) << sent;
    }
  }
}

}  // namespace
