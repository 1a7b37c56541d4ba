// download_model over several connections at once, against a raw-socket
// server that answers each block's request as scripted: one reply cut, one
// that contradicts the others, one that stalls while the others go on, a
// server that refuses a second connection. Each ends with the model, and the
// partial file never holds anything but the model's first bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "runtime/download_parts.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/scripted_server.h"

namespace download_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test_support::reply_script;

constexpr std::uint64_t BLOCK = 262144;
const std::string SIZE_TEXT = std::to_string(MODEL_SIZE);
const std::string FALLBACK_TEXT = "服务器不支持多个连接同时下载，改为单个连接继续下载。";
const std::string CHANGED_TEXT = "服务器对各个连接的回复不一致（服务器上的文件可能已经改变），改为单个连接继续下载。";

struct Asked {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

Asked asked_of(const std::string& request) {
  const std::string range = test_support::request_header(request, "Range");
  const std::size_t dash = range.find('-');
  return {std::stoull(range.substr(6, dash - 6)), std::stoull(range.substr(dash + 1))};
}

std::string head_206(std::uint64_t first, std::uint64_t last, const std::string& extra = "ETag: \"m1\"\r\n",
                     const std::string& size = SIZE_TEXT) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) +
         "/" + size + "\r\nContent-Length: " + std::to_string(last - first + 1) + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

std::string body(std::uint64_t first, std::uint64_t size) {
  return model_bytes().substr(static_cast<std::size_t>(first), static_cast<std::size_t>(size));
}

// The reply of a well-behaved server: the range asked, clipped to the model.
// A long range (the first request's, or the one stream's) is announced whole;
// `first_share` limits what its body brings before the server waits and
// closes, so that a connection the client gives up is never left sending.
ReplyScript good_reply(const std::string& request, std::uint64_t first_share = MODEL_SIZE) {
  const Asked asked = asked_of(request);
  const std::uint64_t last = std::min<std::uint64_t>(asked.last, MODEL_SIZE - 1);
  const std::uint64_t length = last - asked.first + 1;
  if (length <= BLOCK || first_share >= length) {
    return {send_bytes(head_206(asked.first, last) + body(asked.first, length)), close_connection()};
  }
  return {send_bytes(head_206(asked.first, last) + body(asked.first, first_share)), pause_ms(1500), close_connection()};
}

bool is_block_request(const std::string& request) {
  const Asked asked = asked_of(request);
  return asked.last - asked.first + 1 <= BLOCK;
}

class SegmentedDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    sandbox_->set_env("PARLAVO_TEST_SEGMENT_CONNECTIONS", "4");
    sandbox_->set_env("PARLAVO_TEST_SEGMENT_BLOCK_BYTES", std::to_string(BLOCK));
    sandbox_->set_env("PARLAVO_TEST_SEGMENT_STALL_MS", "300");
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "5000");
  }

  // The server's answer: `special` for the requests it picks (by the
  // connection's index and the request), the good reply otherwise.
  using Special = std::function<std::optional<ReplyScript>(std::size_t, const std::string&)>;
  test_support::ScriptChooser server_of(Special special) {
    return [special](std::size_t connection, const std::string& request) {
      if (std::optional<ReplyScript> script = special(connection, request)) return *script;
      // The first reply brings its first block only: the client keeps that.
      return good_reply(request, connection == 0 ? BLOCK : MODEL_SIZE);
    };
  }

  bool logged(const std::string& line) const { return std::find(log_.begin(), log_.end(), line) != log_.end(); }
};

// Every block is asked once, over several connections at once; the model
// arrives whole and right, and only the first request asks a long range.
TEST_F(SegmentedDownloadTest, BlocksComeOverSeveralConnectionsAndMakeTheModel) {
  ScriptedServer server(server_of([](std::size_t, const std::string&) { return std::nullopt; }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  const auto requests = server.requests();
  ASSERT_GT(requests.size(), 4u);
  EXPECT_EQ(asked_of(requests[0]).first, 0u);
  std::vector<bool> asked(MODEL_SIZE / BLOCK + 1, false);
  // The first reply brings its first block: no other connection asks it.
  asked[0] = true;
  for (std::size_t i = 1; i < requests.size(); ++i) {
    const Asked block = asked_of(requests[i]);
    ASSERT_TRUE(is_block_request(requests[i])) << requests[i];
    ASSERT_EQ(block.first % BLOCK, 0u) << "a block starts on its boundary when nothing failed";
    EXPECT_FALSE(asked[block.first / BLOCK]) << "asked twice: " << block.first;
    asked[block.first / BLOCK] = true;
  }
  EXPECT_FALSE(logged(FALLBACK_TEXT));
}

// The block whose reply breaks keeps the bytes that came; the rest of it is
// asked again, and the model is right.
TEST_F(SegmentedDownloadTest, AReplyCutMidwayIsAskedAgainFromWhereItBroke) {
  const std::uint64_t cut_block = 5 * BLOCK;
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "close");
    std::atomic<bool> cut{false};
    ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
      if (asked_of(request).first != cut_block || cut.exchange(true)) return std::nullopt;
      return ReplyScript{send_bytes(head_206(cut_block, cut_block + BLOCK - 1) + body(cut_block, 1000)),
                         reset ? reset_connection() : close_connection()};
    }));
    point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
    EXPECT_EQ(run(), destination_);
    EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
    bool rest_asked = false;
    for (const std::string& request : server.requests()) {
      const Asked asked = asked_of(request);
      rest_asked = rest_asked || (asked.first == cut_block + 1000 && asked.last == cut_block + BLOCK - 1);
    }
    EXPECT_TRUE(rest_asked);
    ai_runtime::remove_file_if_exists(destination_);
  }
}

// Blocks whose replies break after most of their bytes, on a flaky link:
// the server served them, so each connection goes on with a new request;
// the download keeps its connections and never falls back to one stream.
TEST_F(SegmentedDownloadTest, RepliesCutLateKeepTheirConnections) {
  std::mutex mutex;
  std::set<std::uint64_t> to_cut{2 * BLOCK, 5 * BLOCK, 8 * BLOCK, 11 * BLOCK};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    const Asked asked = asked_of(request);
    std::lock_guard<std::mutex> lock(mutex);
    if (!is_block_request(request) || to_cut.erase(asked.first) == 0) return std::nullopt;
    return ReplyScript{send_bytes(head_206(asked.first, asked.last) + body(asked.first, BLOCK * 3 / 4)), pause_ms(50),
                       reset_connection()};
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_TRUE(to_cut.empty());
  EXPECT_FALSE(logged(FALLBACK_TEXT)) << testing::PrintToString(log_);
  EXPECT_TRUE(pauses_.empty()) << testing::PrintToString(log_);
}

struct ContradictionRow {
  std::string name;
  std::function<std::string(std::uint64_t first)> reply;
};
void PrintTo(const ContradictionRow& row, std::ostream* out) { *out << row.name; }

class ContradictionTest : public SegmentedDownloadTest, public ::testing::WithParamInterface<ContradictionRow> {};

// A reply that is not of the same file, or not of the range asked, brings
// nothing to the model: the rest comes over one stream and the model is
// right.
TEST_P(ContradictionTest, GoesOnOverOneStreamWithoutItsBytes) {
  const std::uint64_t odd_block = 3 * BLOCK;
  std::atomic<bool> sent{false};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (asked_of(request).first != odd_block || !is_block_request(request) || sent.exchange(true)) {
      return std::nullopt;
    }
    return ReplyScript{send_bytes(GetParam().reply(odd_block)), pause_ms(200), close_connection()};
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  // Not the words of a server that refuses more connections: this one said
  // something else of the file.
  EXPECT_TRUE(logged(CHANGED_TEXT)) << testing::PrintToString(log_);
  EXPECT_FALSE(logged(FALLBACK_TEXT));
  EXPECT_TRUE(sent);
  EXPECT_TRUE(pauses_.empty()) << "no attempt failed, no wrong digest: " << testing::PrintToString(log_);
  // The one stream asks for the rest in one range, after the odd reply. A
  // block request already on its way when the reply came may reach the
  // server after it; its connection is closed unread.
  const auto requests = server.requests();
  const auto odd = std::find_if(requests.begin(), requests.end(), [&](const std::string& request) {
    return is_block_request(request) && asked_of(request).first == odd_block;
  });
  ASSERT_NE(odd, requests.end());
  EXPECT_TRUE(std::any_of(odd + 1, requests.end(), [](const std::string& request) {
    return !is_block_request(request) && asked_of(request).last == MODEL_SIZE - 1;
  })) << testing::PrintToString(requests);
}

// Bytes that would poison the model if they were taken.
const std::string POISON(4096, 'P');

INSTANTIATE_TEST_SUITE_P(
    Rows, ContradictionTest,
    ::testing::Values(ContradictionRow{"another_etag",
                                       [](std::uint64_t first) {
                                         return head_206(first, first + BLOCK - 1, "ETag: \"m2\"\r\n") + POISON;
                                       }},
                      ContradictionRow{
                          "no_etag",
                          [](std::uint64_t first) { return head_206(first, first + BLOCK - 1, "") + POISON; }},
                      ContradictionRow{"another_size",
                                       [](std::uint64_t first) {
                                         return head_206(first, first + BLOCK - 1, "ETag: \"m1\"\r\n",
                                                         std::to_string(MODEL_SIZE + 1)) +
                                                POISON;
                                       }},
                      ContradictionRow{"whole_file_200",
                                       [](std::uint64_t) {
                                         return "HTTP/1.1 200 OK\r\nContent-Length: " + SIZE_TEXT +
                                                "\r\nETag: \"m1\"\r\nConnection: close\r\n\r\n" + POISON;
                                       }},
                      ContradictionRow{"another_range", [](std::uint64_t first) {
                                         return head_206(first + 1, first + BLOCK) + POISON;
                                       }}));

// A server behind which some copies ignore a Range (a content network's
// nodes): every other block's request gets the whole file with 200, while
// blocks between them arrive and wait ahead of the partial file. The rest
// comes over one stream within the attempt, or from the next attempt on,
// never over several connections again.
TEST_F(SegmentedDownloadTest, AServerThatIgnoresRangeOnSomeConnectionsIsFetchedOverOne) {
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (!is_block_request(request) || (asked_of(request).first / BLOCK) % 2 == 0) return std::nullopt;
    // Late, so that the blocks around it have arrived and wait ahead.
    return ReplyScript{pause_ms(100),
                       send_bytes("HTTP/1.1 200 OK\r\nContent-Length: " + SIZE_TEXT +
                                  "\r\nETag: \"m1\"\r\nConnection: close\r\n\r\n" + POISON),
                       pause_ms(200), close_connection()};
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_LE(pauses_.size(), 1u) << testing::PrintToString(log_);
  // Once back to one stream, no block is asked.
  const auto requests = server.requests();
  std::size_t last_long = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!is_block_request(requests[i])) last_long = i;
  }
  EXPECT_EQ(last_long, requests.size() - 1) << requests.back();
  EXPECT_GE(asked_of(requests.back()).first, BLOCK);
}

// The block at the front of the partial file that stalls is fetched again on
// another connection while the stalled one still waits; the download does
// not wait for it.
TEST_F(SegmentedDownloadTest, AStalledBlockAtTheFrontIsFetchedOnAnotherConnection) {
  const std::uint64_t stalled_block = BLOCK;
  std::atomic<bool> stalled{false};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (asked_of(request).first != stalled_block || stalled.exchange(true)) return std::nullopt;
    return ReplyScript{send_bytes(head_206(stalled_block, stalled_block + BLOCK - 1) + body(stalled_block, 1000)),
                       pause_ms(8000), close_connection()};
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(run(), destination_);
  // Far less than the stalled reply's 8 s (the request time-out is 5 s).
  EXPECT_LT(Clock::now() - start, 4500ms);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  bool asked_again = false;
  for (const std::string& request : server.requests()) {
    asked_again = asked_again || asked_of(request).first == stalled_block + 1000;
  }
  EXPECT_TRUE(asked_again);
}

// The block at the front that trickles in a byte at a time, never silent as
// long as the stall, is fetched on another connection once the others wait
// for it; the download does not go at its pace.
TEST_F(SegmentedDownloadTest, AFrontBlockThatTricklesIsFetchedOnAnotherConnection) {
  const std::uint64_t slow_block = BLOCK;
  std::atomic<bool> slowed{false};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (asked_of(request).first != slow_block || slowed.exchange(true)) return std::nullopt;
    ReplyScript script{send_bytes(head_206(slow_block, slow_block + BLOCK - 1) + body(slow_block, 1000))};
    // A byte every 200 ms (the stall is 300 ms) for 12 s.
    for (std::uint64_t i = 0; i < 60; ++i) {
      script.push_back(pause_ms(200));
      script.push_back(send_bytes(body(slow_block + 1000 + i, 1)));
    }
    script.push_back(close_connection());
    return script;
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(run(), destination_);
  EXPECT_LT(Clock::now() - start, 6000ms);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_TRUE(slowed);
}

// A server that will not serve a second connection at once: the first goes
// on alone, and the model is right.
TEST_F(SegmentedDownloadTest, AServerThatRefusesFurtherConnectionsIsFetchedOverOne) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "503");
    ScriptedServer server([&](std::size_t connection, const std::string& request) -> ReplyScript {
      if (connection > 0 && connection < 4) {
        if (reset) return {reset_connection()};
        return {send_bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
                close_connection()};
      }
      return good_reply(request, connection == 0 ? BLOCK : MODEL_SIZE);
    });
    point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
    EXPECT_EQ(run(), destination_);
    EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
    EXPECT_TRUE(logged(FALLBACK_TEXT));
    EXPECT_FALSE(logged(CHANGED_TEXT));
    EXPECT_TRUE(pauses_.empty()) << "no retry: the download went on";
    ai_runtime::remove_file_if_exists(destination_);
    log_.clear();
  }
}

// A server that caps the requests open at once at the four the client
// uses, and answers 503 past them: stalled blocks asked again, and the first
// reply given up, are closed before their rest is asked, so the cap is never
// met, the client never falls back to one stream, and the model is right.
TEST_F(SegmentedDownloadTest, ABlockAskedAgainWaitsForItsStalledConnectionToClose) {
#ifdef _WIN32
  // WinHTTP's synchronous read of a silent reply cannot be cut short: the
  // connection given up stays open until its wait runs out, after the client
  // has closed the reply, and the server sees one connection too many.
  GTEST_SKIP() << "a closed WinHTTP reply keeps a silent connection open";
#endif
  std::mutex mutex;
  // Each a chance for the client to ask again too early: a connection given
  // up closes up to 100 ms later.
  std::set<std::uint64_t> to_stall;
  for (std::uint64_t block : {2, 8, 14, 20, 26, 32}) to_stall.insert(block * BLOCK);
  std::atomic<int> turned_away{0};
  std::atomic<ScriptedServer*> hub{nullptr};
  ScriptedServer server([&](std::size_t connection, const std::string& request) -> ReplyScript {
    // The server sees a close a little after the client's next request may
    // come: it waits that long before it refuses.
    const Clock::time_point refuse_at = Clock::now() + 40ms;
    while (hub.load()->open_now() > 4 && Clock::now() < refuse_at) std::this_thread::sleep_for(2ms);
    if (hub.load()->open_now() > 4) {
      ++turned_away;
      return {send_bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"),
              close_connection()};
    }
    const Asked asked = asked_of(request);
    const std::uint64_t last = std::min<std::uint64_t>(asked.last, MODEL_SIZE - 1);
    // Held open, silent, until the client gives them up.
    if (connection == 0) return {send_bytes(head_206(0, last) + body(0, BLOCK)), test_support::until_peer_closes()};
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (to_stall.erase(asked.first) > 0) {
        return {send_bytes(head_206(asked.first, last) + body(asked.first, 1000)), test_support::until_peer_closes()};
      }
    }
    // Counted until the client closes it, as the client counts its requests.
    return {send_bytes(head_206(asked.first, last) + body(asked.first, last - asked.first + 1)),
            test_support::until_peer_closes()};
  });
  hub = &server;
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_TRUE(to_stall.empty());
  EXPECT_EQ(turned_away, 0);
  EXPECT_FALSE(logged(FALLBACK_TEXT));
}

// A server whose block replies from one place carry other bytes under the
// same ETag (a stale copy behind a content network): only the digest can
// tell. The next attempt fetches over one stream, whose bytes are the
// model's, instead of asking the poisoned blocks again until the retries run
// out.
TEST_F(SegmentedDownloadTest, AWrongDigestAfterSeveralConnectionsIsFetchedAgainOverOne) {
  const std::uint64_t poisoned_block = 3 * BLOCK;
  std::atomic<int> poisoned{0};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (!is_block_request(request) || asked_of(request).first != poisoned_block) return std::nullopt;
    ++poisoned;
    std::string bytes = body(poisoned_block, BLOCK);
    bytes[100] = static_cast<char>(bytes[100] ^ 0x55);
    return ReplyScript{send_bytes(head_206(poisoned_block, poisoned_block + BLOCK - 1) + bytes), close_connection()};
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(3), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_EQ(poisoned, 1) << "the poisoned block was asked once";
  EXPECT_EQ(pauses_.size(), 1u) << testing::PrintToString(log_);
}

// A server that resets every connection at once, over and over, each time a
// little after the first reply's first bytes: the retries still run out, the
// call ends with the failure in plain words, and the partial file holds the
// model's first bytes only.
TEST_F(SegmentedDownloadTest, AServerThatResetsEveryConnectionAtOnceEndsTheCall) {
  ScriptedServer server([&](std::size_t, const std::string& request) -> ReplyScript {
    const Asked asked = asked_of(request);
    const std::uint64_t last = std::min<std::uint64_t>(asked.last, MODEL_SIZE - 1);
    if (is_block_request(request)) {
      return {send_bytes(head_206(asked.first, last) + body(asked.first, 100)), pause_ms(50), reset_connection()};
    }
    return {send_bytes(head_206(asked.first, last) + body(asked.first, 2000)), pause_ms(50), reset_connection()};
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  try {
    run(3);
    ADD_FAILURE() << "the call ended with a model";
  } catch (const std::runtime_error& failure) {
    EXPECT_TRUE(starts_with(failure.what(), "魔搭模型下载失败：")) << failure.what();
  }
  EXPECT_EQ(pauses_.size(), 2u) << testing::PrintToString(log_);
  const std::string held = test_support::Sandbox::read_file(partial());
  EXPECT_TRUE(held == model_bytes().substr(0, held.size()));
}

// An attempt over several connections that fails while blocks wait ahead
// of the partial file (the front block's connection breaks, and the server
// refuses the requests for its rest): the bytes ahead are lost with the
// attempt, yet the percent shown never goes back, neither in the retry's
// status nor once the next attempt goes on from the partial file.
TEST_F(SegmentedDownloadTest, APercentShownNeverGoesBackWhenTheBytesAheadAreLost) {
  sandbox_->set_env("PARLAVO_TEST_SEGMENT_STALL_MS", "5000");
  const std::uint64_t front_block = BLOCK;
  std::atomic<int> refused{0};
  ScriptedServer server(server_of([&](std::size_t, const std::string& request) -> std::optional<ReplyScript> {
    if (!is_block_request(request)) return std::nullopt;
    const Asked asked = asked_of(request);
    // Time for the blocks behind it to arrive and be shown.
    if (asked.first == front_block) {
      return ReplyScript{send_bytes(head_206(front_block, front_block + BLOCK - 1) + body(front_block, 1000)),
                         pause_ms(1500), reset_connection()};
    }
    if (asked.first == front_block + 1000 && refused++ < 6) return ReplyScript{reset_connection()};
    return std::nullopt;
  }));
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  ASSERT_EQ(pauses_.size(), 1u) << "the attempt failed once: " << testing::PrintToString(log_);
  int shown = 0;
  int most_before_the_break = 0;
  bool broke = false;
  for (const ProgressReport& report : progress_) {
    if (!report.percent) continue;
    EXPECT_GE(*report.percent, shown) << report.text;
    shown = std::max(shown, *report.percent);
    broke = broke || report.text.find(ai_runtime::DOWNLOAD_RETRY_WAIT_TEXT) != std::string::npos;
    if (!broke) most_before_the_break = shown;
  }
  EXPECT_GT(most_before_the_break, ai_runtime::_download_percent(front_block + 1000, MODEL_SIZE))
      << "bytes ahead of the partial file were shown before the break";
}

// Cancelled while every connection waits: the call ends within a second,
// and the partial file holds the model's first bytes only.
TEST_F(SegmentedDownloadTest, CancelEndsEveryConnectionWithinASecondAndKeepsAPrefix) {
  std::atomic<bool> cancel{false};
  ScriptedServer server([&](std::size_t connection, const std::string& request) -> ReplyScript {
    const Asked asked = asked_of(request);
    const std::uint64_t last = std::min<std::uint64_t>(asked.last, MODEL_SIZE - 1);
    // The first block and part of each other, then silence.
    const std::uint64_t brought = connection == 0 ? BLOCK : 5000;
    if (connection == 3) cancel = true;
    return {send_bytes(head_206(asked.first, last) + body(asked.first, brought)), pause_ms(3000), close_connection()};
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  std::optional<Clock::time_point> asked;
  EXPECT_THROW(run(3,
                   [&] {
                     if (cancel && !asked) asked = Clock::now() + 200ms;
                     return asked && Clock::now() >= *asked;
                   }),
               ai_runtime::DownloadCancelled);
  ASSERT_TRUE(asked);
  EXPECT_LT(Clock::now() - *asked, 1000ms);
  const std::string held = test_support::Sandbox::read_file(partial());
  // At least the first block, unless a loaded machine let it stall and go
  // to another connection.
  EXPECT_GE(held.size(), 5000u);
  EXPECT_TRUE(held == model_bytes().substr(0, held.size()));
}

}  // namespace
}  // namespace download_tests
