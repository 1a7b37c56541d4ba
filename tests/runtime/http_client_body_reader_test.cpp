// The client's body against a hostile server and a hostile caller: replies
// that end without a close (exact, short or no length, chunked in single
// bytes), a reset just after the last byte, a body that trickles in; cancel
// in each state of a read; a response closed or destroyed while its body is
// being read; what the client holds while its caller is slow.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "tests/support/model_hub.h"
#include "tests/support/scripted_server.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace test_support::reply_script;

ai_runtime::HttpRequest get(const std::string& url, int timeout_ms) {
  ai_runtime::HttpRequest request;
  request.url = url;
  request.timeout_ms = timeout_ms;
  return request;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// How a reply ends, and what the caller sees of it through reads of a long
// wait: the end of the body must be seen when it comes, not when the wait is
// over.
struct EndRow {
  std::string name;
  ReplyScript script;
  std::string body;  // what the reads hand over
  bool fails;        // a time-out after the body, never its end
};

void PrintTo(const EndRow& row, std::ostream* out) { *out << row.name; }

const int END_TIMEOUT_MS = 1500;
const std::string TEN_DIGITS = "0123456789";

std::vector<EndRow> end_rows() {
  const std::string exact = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
  ReplyScript chunked{send_bytes("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")};
  chunked += trickle("4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n", 20);
  chunked += pause_ms(20000);
  ReplyScript slow{send_bytes(exact)};
  // One byte every 500 ms against a limit of 1500: each byte restarts the
  // wait, though the body takes 4.5 s.
  slow += trickle(TEN_DIGITS, 500);
  slow += pause_ms(20000);
  std::vector<EndRow> rows = {
      {"exact_length_left_open", {send_bytes(exact + TEN_DIGITS), pause_ms(20000)}, TEN_DIGITS, false},
      {"reset_just_after_the_last_byte", {send_bytes(exact + TEN_DIGITS), reset_connection()}, TEN_DIGITS, false},
      {"trickle_under_the_limit", slow, TEN_DIGITS, false},
      {"short_body_left_open",
       {send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n" + TEN_DIGITS), pause_ms(20000)},
       TEN_DIGITS,
       true},
      {"no_length_left_open", {send_bytes("HTTP/1.1 200 OK\r\n\r\n" + TEN_DIGITS), pause_ms(20000)}, TEN_DIGITS, true},
  };
#ifndef _WIN32
  // Wine's winhttp loses the last byte of a chunk and fails (122) when the
  // framing after it comes byte by byte (a fault of Wine's: one pause at any
  // point of the framing does not do it), so this row runs on the Linux build
  // only.
  rows.push_back({"chunked_in_single_bytes_left_open", chunked, TEN_DIGITS, false});
#endif
  return rows;
}

class BodyEndTest : public ::testing::TestWithParam<EndRow> {};

TEST_P(BodyEndTest, IsSeenWhenItComes) {
  const EndRow& row = GetParam();
  ScriptedServer server({row.script});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), END_TIMEOUT_MS));
  std::string got;
  std::optional<std::string> failure;
  double longest_read = 0;
  try {
    for (;;) {
      auto asked = Clock::now();
      std::string piece = response.read_for(4u << 20, std::chrono::milliseconds(8000));
      longest_read = std::max(longest_read, seconds_since(asked));
      if (piece.empty() && response.body_ended()) break;
      got += piece;
      ASSERT_LE(got.size(), row.body.size());
    }
  } catch (const ai_runtime::NetworkError& error) {
    failure = error.what();
  }
  EXPECT_EQ(got, row.body);
  EXPECT_EQ(failure.has_value(), row.fails) << failure.value_or("");
  if (failure) {
    EXPECT_EQ(failure->rfind("网络连接超时", 0), 0u) << *failure;
  }
  // Well under the reads' wait of 8 s: the end, a time-out (1.5 s) or the
  // next byte (0.5 s) ends each read, with a margin for a loaded machine.
  EXPECT_LT(longest_read, 5.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, BodyEndTest, ::testing::ValuesIn(end_rows()),
                         [](const auto& info) { return info.param.name; });

// The state a read is in when the caller's probe says stop; in each the
// read ends within 1 s, with the bytes that arrived handed over first.
struct CancelRow {
  std::string name;
  ReplyScript script;
  bool bounded_wait;  // read_for() of 250 ms, as the download reads
  int pause_between_reads_ms = 0;
};

void PrintTo(const CancelRow& row, std::ostream* out) { *out << row.name; }

std::vector<CancelRow> cancel_rows() {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 40000000\r\n\r\n";
  ReplyScript trickling{send_bytes(head)};
  trickling += trickle(std::string(400, 't'), 25);
  const std::string burst = test_support::generate_model_bytes(24u << 20, 5);
  return {
      {"waiting_for_the_headers", {pause_ms(20000)}, false},
      {"silent_body_in_read", {send_bytes(head + "abc"), pause_ms(20000)}, false},
      {"silent_body_in_bounded_reads", {send_bytes(head + "abc"), pause_ms(20000)}, true},
      {"trickling_body_in_read", trickling, false},
      {"trickling_body_in_bounded_reads", trickling, true},
      {"burst_held_for_a_slow_caller", {send_bytes(head + burst), pause_ms(20000)}, false, 300},
  };
}

class ReadCancelTest : public ::testing::TestWithParam<CancelRow> {};

TEST_P(ReadCancelTest, EndsTheReadWithinOneSecond) {
  const CancelRow& row = GetParam();
  ScriptedServer server({row.script});
  std::atomic<bool> stop{false};
  std::atomic<long long> stopped_at{0};
  auto started = Clock::now();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    stopped_at = Clock::now().time_since_epoch().count();
    stop = true;
  });
  auto request = get(server.url("/f"), 30000);
  request.cancelled = [&] { return stop.load(); };
  bool cancelled = false;
  try {
    ai_runtime::HttpResponse response = ai_runtime::http_send(request);
    for (;;) {
      std::string piece = row.bounded_wait
                              ? response.read_for(4u << 20, std::chrono::milliseconds(250), request.cancelled)
                              : response.read(4u << 20, request.cancelled);
      ASSERT_FALSE(piece.empty() && response.body_ended());
      // The caller's own pauses end with the cancel; only the reads count.
      if (row.pause_between_reads_ms && !stop)
        std::this_thread::sleep_for(std::chrono::milliseconds(row.pause_between_reads_ms));
      ASSERT_LT(seconds_since(started), 15.0) << "no cancel";
    }
  } catch (const ai_runtime::DownloadCancelled&) {
    cancelled = true;
  }
  auto ended = Clock::now();
  canceller.join();
  EXPECT_TRUE(cancelled);
  EXPECT_LT(std::chrono::duration<double>(ended.time_since_epoch() - Clock::duration(stopped_at.load())).count(), 1.0);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadCancelTest, ::testing::ValuesIn(cancel_rows()),
                         [](const auto& info) { return info.param.name; });

// A response given up in the middle of its body, in each state of the
// client's reading: its close or destruction returns at once, never reads on
// for the caller, and leaves the process able to fetch again. Each row runs
// several times, since a race shows only now and then.
struct GiveUpRow {
  std::string name;
  ReplyScript script;
  std::size_t first_read;
  int wait_before_ms;  // between the first read and giving up
  bool close_first;    // close(), then a read (of what is left to the client), then destruction
};

void PrintTo(const GiveUpRow& row, std::ostream* out) { *out << row.name; }

std::vector<GiveUpRow> give_up_rows() {
  const std::string burst = test_support::generate_model_bytes(8u << 20, 7);
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(burst.size()) + "\r\n\r\n";
  return {
      {"while_the_reader_waits_on_a_silent_link", {send_bytes(head + "abc"), pause_ms(20000)}, 3, 200, false},
      {"in_the_middle_of_a_burst", {send_bytes(head + burst), close_connection()}, 1u << 20, 0, false},
      {"with_a_full_buffer_held", {send_bytes(head + burst), close_connection()}, 1u << 20, 300, false},
      {"closed_then_read", {send_bytes(head + burst), close_connection()}, 1u << 20, 0, true},
  };
}

class GiveUpMidBodyTest : public ::testing::TestWithParam<GiveUpRow> {};

TEST_P(GiveUpMidBodyTest, ReturnsAtOnceAndLeavesTheClientWorking) {
  const GiveUpRow& row = GetParam();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ScriptedServer server({row.script});
    double gave_up_in = 0;
    {
      auto response = std::make_optional(ai_runtime::http_send(get(server.url("/f"), 20000)));
      EXPECT_EQ(response->read(row.first_read).size(), row.first_read);
      std::this_thread::sleep_for(std::chrono::milliseconds(row.wait_before_ms));
      auto asked = Clock::now();
      if (row.close_first) {
        response->close();
        response->read(1000);
      }
      response.reset();
      gave_up_in = seconds_since(asked);
    }
    EXPECT_LT(gave_up_in, 1.0);
    ScriptedServer next({{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), close_connection()}});
    EXPECT_EQ(ai_runtime::http_send(get(next.url("/g"), 5000)).read_all(), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, GiveUpMidBodyTest, ::testing::ValuesIn(give_up_rows()),
                         [](const auto& info) { return info.param.name; });

// A server far faster than its caller: the client holds about what was
// asked (at most one more read of the library), never the rest of a large
// body, however long the caller is away. A read of no wait hands over just
// what is held.
TEST(BodyReader, HoldsNoMoreThanAskedWhileTheCallerIsAway) {
  const std::string body = test_support::generate_model_bytes(96u << 20, 11);
  ScriptedServer server({{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n"),
                          send_bytes(body), close_connection()}});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), 20000));
  std::string got = response.read(1u << 20);
  ASSERT_EQ(got.size(), 1u << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  std::string held = response.read_for(body.size(), std::chrono::milliseconds(0));
  EXPECT_LE(held.size(), 2u << 20);
  got += held;
  while (got.size() < body.size()) {
    std::string piece = response.read(4u << 20);
    if (piece.empty()) break;
    got += piece;
  }
  EXPECT_TRUE(got == body) << "the bytes differ from the body sent";
}

// Reads far smaller than what the client holds, as a caller that reads up
// to a boundary does: each costs what it hands over, not a move of all that
// is held (16 MiB in reads of 64 bytes would move some 2 TiB).
TEST(BodyReader, SmallReadsFromALargeHeldBurstCostWhatTheyTake) {
  const std::size_t first = 16u << 20;
  const std::string body = test_support::generate_model_bytes(2 * first, 13);
  ScriptedServer server(
      {{send_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body),
        close_connection()}});
  ai_runtime::HttpResponse response = ai_runtime::http_send(get(server.url("/f"), 20000));
  std::string got = response.read(first);
  ASSERT_EQ(got.size(), first);
  // A client that reads ahead holds up to the other 16 MiB by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
#ifdef _WIN32
  const std::size_t small = 64;
#else
  // The curl client pauses and resumes its transfer at each read: at 64 bytes
  // the test would time curl's own loop (over a minute under the sanitizers),
  // not what a read costs with much held.
  const std::size_t small = 4096;
#endif
  auto started = Clock::now();
  for (;;) {
    std::string piece = response.read(small);
    if (piece.empty()) break;
    got += piece;
    ASSERT_LT(seconds_since(started), 60.0) << "after " << got.size() << " bytes";
  }
  EXPECT_TRUE(response.body_ended());
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body) << "the bytes differ from the body sent";
}

}  // namespace
