// The decision to add connections, against a raw-socket server that caps
// each connection's speed: a connection that is slow to bring its first
// bytes is judged by the speed it brings once it runs, and one that never
// answers leaves the one stream alone.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "ai_runtime/platform/http_client.h"
#include "runtime/segmented_transfer.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support::reply_script;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t TOTAL = 4 * 1048576ULL;
constexpr std::uint64_t BLOCK = 131072;
// What the stream brings alone before the others join it.
constexpr std::uint64_t ALONE = 262144;
// The cap: 16 KiB every 20 ms, some 800 KB/s per connection.
constexpr std::size_t CAP_PIECE = 16384;
constexpr int CAP_PAUSE_MS = 20;

const std::string& content() {
  static const std::string bytes = [] {
    std::string text(TOTAL, '\0');
    std::uint32_t state = 20261221;
    for (char& c : text) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    return text;
  }();
  return bytes;
}

// The asked range's reply at the capped speed, after `delay_ms` of silence.
ReplyScript capped_reply(const std::string& request, int delay_ms) {
  const std::string range = test_support::request_header(request, "Range");
  const std::size_t dash = range.find('-');
  const std::uint64_t first = std::stoull(range.substr(6, dash - 6));
  const std::uint64_t last = dash + 1 < range.size() ? std::stoull(range.substr(dash + 1)) : TOTAL - 1;
  ReplyScript script;
  if (delay_ms > 0) script += pause_ms(delay_ms);
  script += send_bytes("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                       std::to_string(last) + "/" + std::to_string(TOTAL) + "\r\nContent-Length: " +
                       std::to_string(last - first + 1) + "\r\nETag: \"r1\"\r\nConnection: close\r\n\r\n");
  for (std::uint64_t at = first; at <= last; at += CAP_PIECE) {
    script += send_bytes(content().substr(at, std::min<std::uint64_t>(CAP_PIECE, last + 1 - at)));
    script += pause_ms(CAP_PAUSE_MS);
  }
  return script;
}

struct RampRow {
  const char* name;
  // The silence before the second connection's reply.
  int second_delay_ms;
  bool keeps_several;
};

void PrintTo(const RampRow& row, std::ostream* out) { *out << row.name; }

class SegmentedRampTest : public ::testing::TestWithParam<RampRow> {};

TEST_P(SegmentedRampTest, JudgesTheSecondConnectionByWhatItBringsOnceItRuns) {
  const RampRow& row = GetParam();
  ScriptedServer server([&row](std::size_t connection, const std::string& request) {
    return capped_reply(request, connection == 1 ? row.second_delay_ms : 0);
  });
  ai_runtime::SegmentedSource source{{}, TOTAL, "\"r1\"", std::nullopt};
  source.request.url = server.url("/m");
  source.request.timeout_ms = 30000;

  ai_runtime::HttpRequest first = source.request;
  first.headers.emplace_back("Range", "bytes=0-");
  ai_runtime::HttpResponse stream = ai_runtime::http_send(first);
  ASSERT_EQ(stream.status(), 206);
  // The stream's own speed, as the download measures it before others join.
  const Clock::time_point started = Clock::now();
  std::string written = stream.read(ALONE);
  ASSERT_EQ(written.size(), ALONE);
  const double alone = static_cast<double>(ALONE) / std::chrono::duration<double>(Clock::now() - started).count();

  const ai_runtime::SegmentedLimits limits{BLOCK, 16 * BLOCK, 4, 0, 300ms, 4000ms, alone};
  const Clock::time_point transfer_started = Clock::now();
  const ai_runtime::SegmentedEnd end = ai_runtime::fetch_segmented(
      source, limits, std::move(stream), ALONE, TOTAL, [&written](std::string& bytes) { written += bytes; },
      [](std::uint64_t, bool) {}, {});
  const double seconds = std::chrono::duration<double>(Clock::now() - transfer_started).count();

  EXPECT_FALSE(end.refused);
  EXPECT_FALSE(end.contradicted);
  EXPECT_EQ(written, content().substr(0, written.size())) << "the prefix holds the file's first bytes only";
  EXPECT_EQ(end.prefix, written.size());
  if (row.keeps_several) {
    EXPECT_EQ(end.prefix, TOTAL) << "went back to one stream after " << seconds << " s";
    EXPECT_GT(server.requests().size(), 3u) << "no connections added after the second";
  } else {
    EXPECT_LT(end.prefix, TOTAL) << "kept several connections for a server that never answers the second";
    // Half the stall time and a step, then the rest held ahead: the silent
    // connection is let go, not waited for until its 30 s time-out.
    EXPECT_LT(seconds, 10.0);
  }
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Ramp, SegmentedRampTest,
                         ::testing::Values(RampRow{"SecondConnectionSlowToStartThenAsFast", 900, true},
                                           RampRow{"SecondConnectionNeverAnswers", 60000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
