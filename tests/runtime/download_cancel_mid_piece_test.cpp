// Cancellation on a slow link: a hub that sends part of a 4 MiB piece and then
// holds still (or trickles) must not keep the call waiting for the rest of the
// piece. The reply is scripted byte by byte on the test server's socket, so
// the test knows exactly how many body bytes went out before it cancels.
#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/http_test_server.h"

namespace download_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct SlowLinkRow {
  std::string name;
  std::uint64_t stop_after;  // body bytes sent before the hub holds still
  std::size_t slice;         // bytes per write
  int slice_gap_ms;          // pause between writes
};

void PrintTo(const SlowLinkRow& row, std::ostream* out) { *out << row.name; }

class CancelMidPieceTest : public DownloadTest, public ::testing::WithParamInterface<SlowLinkRow> {
 protected:
  // The cancel flushes the partial file: timed in milliseconds, on a disk
  // that the other tests' writes do not hold up.
  CancelMidPieceTest() { sandbox_disk_ = test_support::SandboxDisk::memory; }

  void SetUp() override {
    DownloadTest::SetUp();
    // Far beyond the test's own waits: only the cancellation may end a wait.
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "60000");
  }
};

TEST_P(CancelMidPieceTest, EndsWithinASecondAndKeepsEveryByteSent) {
  const SlowLinkRow& row = GetParam();
  std::atomic<std::uint64_t> sent{0};
  test_support::TestHttpServer server([&](const test_support::TestHttpRequest&, test_support::TestConnection& link) {
    if (!link.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL_SIZE) + "\r\n\r\n")) return;
    while (sent < row.stop_after) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(row.slice, row.stop_after - sent));
      if (!link.write(std::string_view(model_bytes()).substr(sent, n))) return;
      sent += n;
      if (row.slice_gap_ms > 0 && !link.wait_for(std::chrono::milliseconds(row.slice_gap_ms))) return;
    }
    // Holds the connection open, silent, until the server stops.
    link.wait_for(120s);
  });
  point_at(server.base_url() + "/model.gguf");

  std::atomic<bool> cancel{false};
  auto call = std::async(std::launch::async, [&] { run(3, [&] { return cancel.load(); }); });
  while (sent < row.stop_after) std::this_thread::sleep_for(10ms);
  // The whole pieces are written once they have been read; then time for the
  // last bytes to cross the loopback link, also on a busy machine.
  const std::uint64_t whole_pieces = row.stop_after / ai_runtime::DOWNLOAD_CHUNK_SIZE * ai_runtime::DOWNLOAD_CHUNK_SIZE;
  while (ai_runtime::file_size_if_regular(partial()).value_or(0) < whole_pieces &&
         call.wait_for(0s) == std::future_status::timeout) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "the call ended before the cancellation";

  const auto asked = Clock::now();
  cancel = true;
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call did not answer the cancellation";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
  EXPECT_THROW(call.get(), ai_runtime::DownloadCancelled);
  EXPECT_LT(took.count(), 1000) << "cancellation took " << took.count() << " ms";
  std::printf("cancel answered in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(pauses_.empty());

  // Every body byte that was sent is in the partial file, in order.
  EXPECT_EQ(test_support::Sandbox::read_file(partial()), model_bytes().substr(0, row.stop_after));
  server.stop();

  // The next call asks for the rest only.
  point_at(hub_->url());
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  ASSERT_EQ(hub_->requests().size(), 1u);
  EXPECT_EQ(hub_->requests()[0].header("Range"),
            "bytes=" + std::to_string(row.stop_after) + "-" + std::to_string(MODEL_SIZE - 1));
}

INSTANTIATE_TEST_SUITE_P(Links, CancelMidPieceTest,
                         ::testing::Values(SlowLinkRow{"a_burst_then_silence_in_the_first_piece", 1048576 + 5,
                                                       1048576 + 5, 0},
                                           SlowLinkRow{"a_trickle_of_4_KiB_every_20_ms", 100 * 4096 + 17, 4096, 20},
                                           SlowLinkRow{"silence_in_the_second_piece", 4194304 + 3000, 65536, 0},
                                           SlowLinkRow{"the_first_byte_only", 1, 1, 0}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests

namespace download_tests {
namespace {

// Cancellation before the body: a hub that takes the request and then holds
// still before its headers (or after a redirect, or in the middle of a header
// line) must not keep the call waiting for the request time-out.
struct SilentHubRow {
  std::string name;
  std::string reply;  // what the hub sends to the model's address before it holds still
};

void PrintTo(const SilentHubRow& row, std::ostream* out) { *out << row.name; }

class CancelBeforeBodyTest : public DownloadTest, public ::testing::WithParamInterface<SilentHubRow> {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "60000");
  }
};

TEST_P(CancelBeforeBodyTest, EndsWithinASecond) {
  const SilentHubRow& row = GetParam();
  std::atomic<int> asked{0};
  test_support::TestHttpServer server(
      [&](const test_support::TestHttpRequest& request, test_support::TestConnection& link) {
        if (request.target == "/model.gguf") {
          if (!link.write(row.reply)) return;
          if (row.reply.rfind("HTTP/1.1 302", 0) == 0) return;
        }
        ++asked;
        link.wait_for(120s);
      });
  point_at(server.base_url() + "/model.gguf");
  std::atomic<bool> cancel{false};
  auto call = std::async(std::launch::async, [&] { run(3, [&] { return cancel.load(); }); });
  for (int i = 0; i < 500 && asked == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(asked, 1) << "the hub was not asked";
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(call.wait_for(0s), std::future_status::timeout) << "the call ended before the cancellation";

  const auto started = Clock::now();
  cancel = true;
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call did not answer the cancellation";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  EXPECT_THROW(call.get(), ai_runtime::DownloadCancelled);
  EXPECT_LT(took.count(), 1000) << "cancellation took " << took.count() << " ms";
  EXPECT_TRUE(pauses_.empty());
  server.stop();

  // The abandoned request leaves nothing behind that the next call trips on.
  point_at(hub_->url());
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
}

INSTANTIATE_TEST_SUITE_P(
    Hubs, CancelBeforeBodyTest,
    ::testing::Values(
        SilentHubRow{"no_reply_at_all", ""}, SilentHubRow{"half_a_status_line", "HTTP/1.1 20"},
        SilentHubRow{"a_redirect_then_no_reply",
                     "HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests

namespace download_tests {
namespace {

// A hub that trickles one byte every 90 ms, for far longer than the request
// time-out, before the rest: the time-out is per wait, so the download ends
// in one request with every byte in order, the probe asked all along.
TEST_F(DownloadTest, ATrickleLongerThanTheTimeOutStillEndsRight) {
  sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "400");
  std::atomic<int> requests{0};
  const std::size_t trickled = 24;  // about 2.2 s
  test_support::TestHttpServer server([&](const test_support::TestHttpRequest&, test_support::TestConnection& link) {
    ++requests;
    if (!link.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL_SIZE) + "\r\n\r\n")) return;
    for (std::size_t i = 0; i < trickled; ++i) {
      if (!link.write(std::string_view(model_bytes()).substr(i, 1))) return;
      if (!link.wait_for(90ms)) return;
    }
    link.write(std::string_view(model_bytes()).substr(trickled));
    link.close();
  });
  point_at(server.base_url() + "/model.gguf");
  std::atomic<int> asked{0};
  EXPECT_EQ(run(1,
                [&] {
                  ++asked;
                  return false;
                }),
            destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_EQ(requests, 1);
  EXPECT_GT(asked, static_cast<int>(trickled));
}

}  // namespace
}  // namespace download_tests

namespace download_tests {
namespace {

// A cancel asked just as a piece has been written, with more of the body
// already received: what the client holds beyond the piece goes to the
// partial file too.
TEST_F(DownloadTest, ACancelAsAPieceIsWrittenKeepsWhatArrivedBeyondIt) {
  sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "60000");
  const std::uint64_t piece = ai_runtime::DOWNLOAD_CHUNK_SIZE;
  const std::uint64_t sent_total = piece + 200000;
  std::atomic<bool> all_sent{false};
  test_support::TestHttpServer server([&](const test_support::TestHttpRequest&, test_support::TestConnection& link) {
    if (!link.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(MODEL_SIZE) + "\r\n\r\n")) return;
    // A first odd-sized block, so that the blocks never line up with the piece.
    if (!link.write(std::string_view(model_bytes()).substr(0, 777))) return;
    if (!link.wait_for(100ms)) return;
    if (!link.write(std::string_view(model_bytes()).substr(777, sent_total - 777))) return;
    all_sent = true;
    link.wait_for(120s);
  });
  point_at(server.base_url() + "/model.gguf");
  // The cancel comes once the whole body has had time to reach the client, so
  // that bytes beyond the piece are held there, whichever thread of the
  // client received them (the WinHTTP client reads on a thread of its own).
  std::optional<std::chrono::steady_clock::time_point> all_sent_seen;
  EXPECT_THROW(run(1,
                   [&] {
                     if (!all_sent) return false;
                     auto now = std::chrono::steady_clock::now();
                     if (!all_sent_seen) all_sent_seen = now;
                     return now - *all_sent_seen >= 300ms &&
                            ai_runtime::file_size_if_regular(partial()).value_or(0) >= piece;
                   }),
               ai_runtime::DownloadCancelled);
  const std::string kept = test_support::Sandbox::read_file(partial());
  std::printf("kept %zu bytes of %llu sent\n", kept.size(), static_cast<unsigned long long>(sent_total));
  EXPECT_GT(kept.size(), piece) << "the bytes beyond the piece were dropped";
  EXPECT_EQ(kept, model_bytes().substr(0, kept.size()));
  server.stop();
}

}  // namespace
}  // namespace download_tests
