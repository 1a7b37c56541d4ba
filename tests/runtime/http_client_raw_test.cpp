// The HTTP client of the platform against the scripted raw-socket server:
// replies cut inside their header block, header bytes that trickle in, and
// relative redirects, reads of a bounded wait on a silent link, bodies in one
// large burst or in tiny pieces, each checked on the exact request bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "tests/support/model_hub.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace test_support::reply_script;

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

const std::string HEAD =
    "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes 10-14/15\r\nContent-Length: 5\r\nX-Pad: abc\r\n\r\n";

// Wherever the connection ends before the blank line, there is no reply.
TEST(RawHttpClient, ReplyCutInsideTheHeaderBlockIsANetworkFailure) {
  for (std::size_t cut = 1; cut < HEAD.size() - 1; ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    ScriptedServer server({{send_bytes(HEAD.substr(0, cut)), close_connection()}});
    bool failed = false;
    std::string got = fetch(get(server.url("/f")), &failed);
    EXPECT_TRUE(failed) << "handed over: " << got;
  }
#ifndef _WIN32
  // Wine's winhttp crashes on a reset inside the header block (a fault of
  // Wine's, in remove_data), so this row runs on the Linux build only.
  for (std::size_t cut = 1; cut < HEAD.size() - 1; cut += 5) {
    SCOPED_TRACE("reset after byte " + std::to_string(cut));
    ScriptedServer server({{send_bytes(HEAD.substr(0, cut)), test_support::reset_connection()}});
    bool failed = false;
    std::string got = fetch(get(server.url("/f")), &failed);
    EXPECT_TRUE(failed) << "handed over: " << got;
  }
#endif
  ScriptedServer whole({{send_bytes(HEAD + "hello"), close_connection()}});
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

// A connection that still holds bytes of an earlier reply never carries the
// next request: bytes past the announced length (what Wine's WinHTTP leaves
// of a reply longer than 2^31 - 1 bytes), or a body given up half read. The
// first connection stays open meanwhile, so that a client that kept it would
// read those bytes as its next reply.
TEST(RawHttpClient, NoRequestReusesAConnectionWithUnreadBytes) {
  struct Row {
    const char* name;
    std::string first_reply;
    std::size_t first_read;
  };
  const std::vector<Row> rows = {
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcdHTTP/1.1 200 OK\r\nX-Left: over\r\n",
       4},
      {"body given up", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(30000, 'b'), 10},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({{send_bytes(row.first_reply), pause_ms(1500), close_connection()},
                           {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), close_connection()}});
    {
      ai_runtime::HttpResponse first = ai_runtime::http_send(get(server.url("/a")));
      EXPECT_EQ(first.read(row.first_read).size(), row.first_read);
    }
    bool failed = false;
    EXPECT_EQ(fetch(get(server.url("/b")), &failed), "ok");
    EXPECT_FALSE(failed);
    EXPECT_EQ(server.requests().size(), 2u);
  }
}

// A read of a bounded wait hands over what arrived and returns within its
// wait on a silent link; silence adds up across such reads, so a silence
// longer than the time-out still fails.
struct SilenceRow {
  std::string name;
  int silence_ms;
  int timeout_ms;
  bool fails;
};

class ReadForTest : public ::testing::TestWithParam<SilenceRow> {};

TEST_P(ReadForTest, ReturnsWithinItsWaitAndKeepsTheTimeOut) {
  const SilenceRow& row = GetParam();
  const std::string body(10000, 'b');
  ScriptedServer server({{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 10000\r\n\r\n" + body.substr(0, 3000)),
                          pause_ms(row.silence_ms), send_bytes(body.substr(3000)), close_connection()}});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), row.timeout_ms));
  std::string got;
  int empty_reads = 0;
  std::optional<std::string> failure;
  auto first_byte = std::chrono::steady_clock::now();
  double longest_read = 0;
  try {
    for (;;) {
      auto asked = std::chrono::steady_clock::now();
      std::string piece = response.read_for(1 << 20, std::chrono::milliseconds(200));
      double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
      if (!got.empty()) longest_read = std::max(longest_read, took);
      if (got.empty() && !piece.empty()) first_byte = std::chrono::steady_clock::now();
      if (piece.empty() && response.body_ended()) break;
      if (piece.empty()) ++empty_reads;
      got += piece;
    }
  } catch (const ai_runtime::NetworkError& error) {
    failure = error.what();
  }
  double silent_for = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_byte).count();
  // Each read comes back within its wait (and a margin for a busy machine).
  EXPECT_LT(longest_read, 1.0);
  EXPECT_GE(empty_reads, 2);
  EXPECT_EQ(failure.has_value(), row.fails) << failure.value_or("");
  if (row.fails) {
    EXPECT_EQ(got, body.substr(0, 3000));
    EXPECT_EQ(failure->rfind("网络连接超时", 0), 0u) << *failure;
    // The time-out counts from the last byte, not from each read (which
    // would never reach it). The first bytes are seen up to one wait late.
    EXPECT_GE(silent_for, row.timeout_ms / 1000.0 - 0.4);
    EXPECT_LT(silent_for, row.silence_ms / 1000.0);
  } else {
    EXPECT_EQ(got, body);
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadForTest,
                         ::testing::Values(SilenceRow{"silence_under_the_time_out", 1200, 4000, false},
                                           SilenceRow{"silence_past_the_time_out", 4000, 1500, true}),
                         [](const auto& info) { return info.param.name; });

// A body far larger than one read, sent at once, and one in pieces of a few
// bytes: every byte arrives once and in order, read() gives the whole amount
// asked until the end, and the end is seen only after the last byte. Reads
// much smaller and much larger than what the library hands over per call are
// both covered.
struct DeliveryRow {
  std::string name;
  std::size_t body_size;
  // The pieces the body is sent in (0: all at once), with 1 ms between them.
  std::size_t piece_size;
  // Reads of `read_size`, every second one of `other_read_size` when given:
  // a read smaller than the one before finds more held than it asks.
  std::size_t read_size;
  bool bounded_wait;  // read_for() instead of read()
  std::size_t other_read_size = 0;
};

void PrintTo(const DeliveryRow& row, std::ostream* out) { *out << row.name; }

class DeliveryTest : public ::testing::TestWithParam<DeliveryRow> {};

TEST_P(DeliveryTest, EveryByteOnceAndInOrder) {
  const DeliveryRow& row = GetParam();
  const std::string body = test_support::generate_model_bytes(row.body_size, 23);
  ReplyScript script{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n")};
  if (row.piece_size == 0) {
    script.push_back(send_bytes(body));
  } else {
    for (std::size_t at = 0; at < body.size(); at += row.piece_size) {
      script.push_back(send_bytes(body.substr(at, row.piece_size)));
      script.push_back(pause_ms(1));
    }
  }
  script.push_back(close_connection());
  ScriptedServer server({script});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), 10000));
  std::string got;
  for (std::size_t reads = 0;; ++reads) {
    const std::size_t size = row.other_read_size != 0 && reads % 2 == 1 ? row.other_read_size : row.read_size;
    std::string piece = row.bounded_wait ? response.read_for(size, std::chrono::milliseconds(30)) : response.read(size);
    ASSERT_LE(piece.size(), size);
    if (piece.empty() && response.body_ended()) break;
    if (!row.bounded_wait && got.size() + piece.size() < body.size()) {
      ASSERT_EQ(piece.size(), size);
    }
    got += piece;
    if (got.size() < body.size()) {
      ASSERT_FALSE(response.body_ended()) << "ended after " << got.size() << " bytes";
    }
    ASSERT_LE(got.size(), body.size());
  }
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the bytes differ from the body sent";
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryTest,
                         ::testing::Values(DeliveryRow{"burst_in_reads_of_4_mib", (9u << 20) + 123, 0, 4u << 20, false},
                                           DeliveryRow{"burst_in_bounded_reads", (9u << 20) + 123, 0, 4u << 20, true},
                                           DeliveryRow{"burst_in_small_reads", (1u << 20) + 7, 0, 1000, false},
                                           DeliveryRow{"burst_in_reads_of_changing_size", (3u << 20) + 9, 0, 1u << 20,
                                                       false, 1000},
                                           DeliveryRow{"pieces_in_reads_larger", 6000, 7, 4096, false},
                                           DeliveryRow{"pieces_in_bounded_reads", 6000, 7, 1u << 20, true},
                                           DeliveryRow{"pieces_in_reads_of_one_byte", 500, 3, 1, false}),
                         [](const auto& info) { return info.param.name; });

// A reset after a large burst, while a read waits for more than arrived:
// every byte that arrived is handed over first, then the reset is a network
// failure, never the end of the body.
TEST(RawHttpClient, ResetAfterALargeBurstHandsOverWhatArrivedThenFails) {
  const std::string body = test_support::generate_model_bytes(16u << 20, 29);
  const std::size_t sent = (6u << 20) + 5;
  ScriptedServer server({{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                     body.substr(0, sent)),
                          pause_ms(1500), reset_connection()}});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), 10000));
  std::string got;
  std::optional<std::string> failure;
  try {
    for (;;) {
      std::string piece = response.read(4u << 20);
      if (piece.empty()) break;
      got += piece;
    }
  } catch (const ai_runtime::NetworkError& error) {
    failure = error.what();
  }
  ASSERT_TRUE(failure.has_value()) << "the reset ended the body after " << got.size() << " bytes";
  EXPECT_EQ(failure->rfind("网络连接中断", 0), 0u) << *failure;
  EXPECT_EQ(got.size(), sent);
  EXPECT_TRUE(got == body.substr(0, got.size())) << "the bytes differ from the body sent";
}

}  // namespace
