// download_model on the links our users have: connections that break again and
// again while they bring data, a server that brings almost nothing per
// connection, silences, a slow trickle, and ranges of bounded length. The
// faults are scripted byte by byte on a raw socket, or come from the stand-in
// hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/scripted_server.h"

namespace download_tests {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace test_support::reply_script;

const std::string SIZE = std::to_string(MODEL_SIZE);
const std::string DONE = "模型下载完成，正在校验文件完整性...";

// The first byte that a raw request asks for.
std::uint64_t asked_start(const std::string& request) {
  std::string range = test_support::request_header(request, "Range");
  return range.empty() ? 0 : std::stoull(range.substr(6));
}

// A 206 head for the rest of the model from `from`.
std::string head_from(std::uint64_t from) {
  return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
         std::to_string(MODEL_SIZE - 1) + "/" + SIZE + "\r\nContent-Length: " + std::to_string(MODEL_SIZE - from) +
         "\r\nConnection: close\r\n\r\n";
}

// The head and `bytes` of the body (of `content`, the model's bytes unless
// told) from the asked start, then `ending`.
ReplyScript brings(const std::string& request, std::uint64_t bytes, ReplyScript ending,
                   const std::string& content = model_bytes()) {
  std::uint64_t from = asked_start(request);
  ReplyScript script{send_bytes(head_from(from) + content.substr(static_cast<std::size_t>(from), bytes))};
  script += ending;
  return script;
}

// The model's bytes with one of them changed: a file of the right size whose
// digest is wrong.
const std::string& wrong_model_bytes() {
  static const std::string bytes = [] {
    std::string copy = model_bytes();
    copy[5000] = static_cast<char>(copy[5000] ^ 0x5a);
    return copy;
  }();
  return bytes;
}

std::vector<int> twos(std::size_t count) { return std::vector<int>(count, 2); }

ReplyScript whole_rest(const std::string& request) { return brings(request, MODEL_SIZE, {close_connection()}); }

const ReplyScript UNAVAILABLE{send_bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"),
                              close_connection()};

std::string retry_line(int number) {
  return "模型下载中断，正在断点续传（第 " + std::to_string(number) + " 次重试）：";
}

struct RetryRow {
  std::string name;
  test_support::ScriptChooser server;
  bool succeeds;
  std::size_t requests;
  std::vector<int> pauses;
};
void PrintTo(const RetryRow& row, std::ostream* out) { *out << row.name; }

class RetryRuleTest : public DownloadTest, public ::testing::WithParamInterface<RetryRow> {};

// Attempts that bring data never use up the retries; attempts that bring
// (almost) nothing do, three in a row, however many came before.
TEST_P(RetryRuleTest, CountsOnlyAttemptsWithoutProgress) {
  const RetryRow& row = GetParam();
  ScriptedServer server(row.server);
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  std::optional<std::string> error;
  try {
    EXPECT_EQ(run(), destination_);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }
  EXPECT_EQ(error.has_value(), !row.succeeds) << error.value_or("");
  if (error) {
    EXPECT_TRUE(starts_with(*error, "魔搭模型下载失败：")) << *error;
  }
  EXPECT_EQ(server.requests().size(), row.requests);
  EXPECT_EQ(pauses_, row.pauses);
  // Every retry is named in the log and, before its pause, in a waiting status.
  std::vector<std::string> retry_lines;
  std::copy_if(log_.begin(), log_.end(), std::back_inserter(retry_lines),
               [](const std::string& line) { return line != DONE; });
  for (std::size_t i = 0; i < row.pauses.size(); ++i) {
    int number = static_cast<int>(i) + 1;
    ASSERT_GT(retry_lines.size(), i);
    EXPECT_TRUE(starts_with(retry_lines[i], retry_line(number))) << retry_lines[i];
    std::string waiting = std::to_string(row.pauses[i]) + " " + ai_runtime::DOWNLOAD_RETRY_WAIT_TEXT + "（第 " +
                          std::to_string(number) + " 次）……";
    bool shown = std::any_of(progress_.begin(), progress_.end(), [&](const ProgressReport& report) {
      return ends_with(report.text, waiting) && ai_runtime::download_status_is_waiting(report.text);
    });
    EXPECT_TRUE(shown) << waiting;
  }
  if (row.succeeds) {
    EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RetryRuleTest,
    ::testing::Values(
        // 2 MiB and a break on every connection: seven connections, six retries.
        RetryRow{
            "break_after_data_on_every_connection",
            [](std::size_t, const std::string& request) { return brings(request, 2 * 1048576, {close_connection()}); },
            true,
            7,
            {2, 2, 2, 2, 2, 2}},
        // Progress first, then nothing: three attempts without progress end it.
        // The reset waits until the client has surely read the 3 MiB.
        RetryRow{"three_in_a_row_without_progress_after_progress",
                 [](std::size_t connection, const std::string& request) {
                   if (connection == 0) return brings(request, 3 * 1048576, {pause_ms(300), reset_connection()});
                   return UNAVAILABLE;
                 },
                 false,
                 4,
                 {2, 2, 4}},
        // A few bytes per connection are no progress: the call cannot be held.
        RetryRow{"a_few_bytes_per_connection_is_bounded",
                 [](std::size_t, const std::string& request) {
                   return brings(request, 1000, {pause_ms(50), reset_connection()});
                 },
                 false,
                 3,
                 {2, 4}},
        // An empty range short of the end brings nothing and is not repeated
        // for ever within one attempt.
        RetryRow{"empty_range_reply_is_no_progress",
                 [](std::size_t, const std::string&) {
                   return ReplyScript{send_bytes("HTTP/1.1 206 Partial Content\r\nContent-Length: 0\r\n\r\n"),
                                      close_connection()};
                 },
                 false,
                 3,
                 {2, 4}},
        // Exactly the least progress on every connection is progress. The
        // connections end in order: a reset may destroy bytes that a slow
        // client has not read yet.
        RetryRow{"exactly_one_mebibyte_per_connection",
                 [](std::size_t, const std::string& request) {
                   return brings(request, ai_runtime::DOWNLOAD_LEAST_PROGRESS_BYTES, {close_connection()});
                 },
                 true, MODEL_SIZE / ai_runtime::DOWNLOAD_LEAST_PROGRESS_BYTES + 1,
                 twos(MODEL_SIZE / ai_runtime::DOWNLOAD_LEAST_PROGRESS_BYTES)},
        // One byte short of it is not, however many such attempts add up.
        RetryRow{"one_byte_short_of_a_mebibyte_per_connection",
                 [](std::size_t, const std::string& request) {
                   return brings(request, ai_runtime::DOWNLOAD_LEAST_PROGRESS_BYTES - 1, {close_connection()});
                 },
                 false,
                 3,
                 {2, 4}},
        // A wrong file in pieces, then the right one in pieces: the wrong
        // digest costs one retry, and the fresh download after it is progress
        // again, breaks and all.
        RetryRow{"breaks_in_the_download_after_a_wrong_digest",
                 [](std::size_t connection, const std::string& request) {
                   const std::string& content = connection < 7 ? wrong_model_bytes() : model_bytes();
                   return brings(request, 2 * 1048576, {close_connection()}, content);
                 },
                 true, 14, twos(13)},
        // A server that sends a wrong file every time, in pieces that are
        // progress: three wrong digests end the call.
        RetryRow{"wrong_file_every_time_is_bounded",
                 [](std::size_t, const std::string& request) {
                   return brings(request, 2 * 1048576, {close_connection()}, wrong_model_bytes());
                 },
                 false, 21, twos(20)}),
    [](const auto& info) { return info.param.name; });

TEST_F(DownloadTest, StallsOfFourSecondsWithDataBetweenThemEndReady) {
  // Each 4 s silence outlasts the shortened time-out, as 40 s outlast 30 s.
  sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "1500");
  ScriptedServer server([](std::size_t connection, const std::string& request) {
    if (connection < 3) return brings(request, 3 * 1048576, {pause_ms(4000), close_connection()});
    return whole_rest(request);
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  ASSERT_EQ(log_.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(starts_with(log_[i], retry_line(i + 1) + "网络连接超时")) << log_[i];
}

// A model of 200 MiB over a link that resets every 30 MB: one call.
TEST_F(DownloadTest, LinkThatResetsEvery30MegabytesDeliversInOneRun) {
  constexpr std::uint64_t BIG_SIZE = 200 * 1048576ULL;
  auto content = test_support::HubContent::generated(BIG_SIZE, 7);
  ai_runtime::Sha256 digest;
  for (std::uint64_t at = 0; at < BIG_SIZE; at += ai_runtime::DOWNLOAD_CHUNK_SIZE) {
    digest.update(content->read(at, ai_runtime::DOWNLOAD_CHUNK_SIZE));
  }
  sandbox_->set_env("PARLAVO_TEST_MODEL_SHA256", digest.hex_digest());
  sandbox_->set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(BIG_SIZE));
  sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "30000");
  test_support::HubOptions resets;
  resets.fault = test_support::HubFault::reset;
  resets.cut_bytes = 30000000;
  // One stream, whose every reset is an attempt: on a loaded machine the
  // loopback may be slow enough for several connections to be tried.
  sandbox_->set_env("PARLAVO_TEST_SEGMENT_CONNECTIONS", "1");
  test_support::ModelHub hub(content, resets);
  point_at(hub.url());

  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(ai_runtime::file_size_if_regular(destination_), BIG_SIZE);
  // At least 7 connections of 30 MB at most (a reset may cost the bytes not
  // yet sent); every one but the last reset, each retried once.
  std::size_t requests = hub.requests().size();
  EXPECT_GE(requests, 7u);
  ASSERT_EQ(log_.size(), requests);
  EXPECT_EQ(log_.back(), DONE);
  EXPECT_EQ(pauses_, std::vector<int>(requests - 1, 2));
}

// A report with the time it came.
struct TimedReport {
  Clock::time_point at;
  std::string text;
};

class StatusCadenceTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "30000");
  }

  // Runs the download, recording each report, and cancels it once
  // `stop_after` has passed; true when it ended ready before.
  bool run_for(std::chrono::milliseconds stop_after) {
    std::atomic<bool> cancel{false};
    started_ = Clock::now();
    auto call = std::async(std::launch::async, [&] {
      ai_runtime::download_model(
          destination_,
          [&](std::optional<int>, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            reports_.push_back({Clock::now(), text});
          },
          {}, [&] { return cancel.load(); });
    });
    bool ready = call.wait_for(stop_after) == std::future_status::ready;
    cancel = true;
    EXPECT_EQ(call.wait_for(10s), std::future_status::ready);
    if (ready) {
      call.get();
    } else {
      EXPECT_THROW(call.get(), ai_runtime::DownloadCancelled);
    }
    return ready;
  }

  static double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

  Clock::time_point started_;
  std::mutex mutex_;
  std::vector<TimedReport> reports_;
};

// At 128 KB/s a 4 MiB piece takes 32 s: the status must not wait for it.
TEST_F(StatusCadenceTest, ReportsWithinTwoSecondsAndThenEverySecondAt128KilobytesPerSecond) {
  test_support::HubOptions slow;
  slow.bytes_per_second = 128 * 1024;
  hub_->set_options(slow);
  EXPECT_FALSE(run_for(6s));

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(reports_.empty());
  EXPECT_LE(seconds(reports_.front().at - started_), 2.0);
  for (std::size_t i = 1; i < reports_.size(); ++i) {
    EXPECT_LE(seconds(reports_[i].at - reports_[i - 1].at), 1.0) << "after report " << i;
  }
  EXPECT_GE(seconds(reports_.back().at - started_), 5.0);
  for (const TimedReport& report : reports_) {
    EXPECT_TRUE(starts_with(report.text, "正在从魔搭下载翻译模型... ")) << report.text;
    // Some 96 s are left; never "0 秒" with most of the model to come.
    EXPECT_EQ(report.text.find("剩余约 0 秒"), std::string::npos) << report.text;
  }
  // The speed of the last reports is the link's.
  EXPECT_NE(reports_.back().text.find(" · 0.1 MiB/秒 · "), std::string::npos) << reports_.back().text;
}

// A hub that is slow to answer the first request: the status tells of the
// download, and of the silence, while the reply is awaited, as it does once
// bytes come.
TEST_F(StatusCadenceTest, ReportsWhileTheFirstReplyIsAwaited) {
  ScriptedServer server([](std::size_t, const std::string& request) {
    ReplyScript script{pause_ms(3500)};
    script += whole_rest(request);
    return script;
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_TRUE(run_for(60s));

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_FALSE(reports_.empty());
  EXPECT_LE(seconds(reports_.front().at - started_), 2.0) << reports_.front().text;
  EXPECT_TRUE(starts_with(reports_.front().text, "正在从魔搭下载翻译模型... 0% · 0.00/0.01 GiB · 0.0 MiB/秒 · "))
      << reports_.front().text;
  auto stalled = std::find_if(reports_.begin(), reports_.end(), [](const TimedReport& report) {
    return ai_runtime::download_status_is_waiting(report.text);
  });
  ASSERT_NE(stalled, reports_.end());
  EXPECT_TRUE(starts_with(stalled->text, "网络无响应，已等待 2 秒…… 0% · ")) << stalled->text;
}

// Near the end of a brisk download less than a second is left: the status
// says one second until the last byte is there, never "0 秒" with bytes to
// come.
TEST_F(StatusCadenceTest, TimeLeftIsNeverZeroWhileBytesAreMissing) {
  test_support::HubOptions brisk;
  brisk.bytes_per_second = 4 * 1048576;
  hub_->set_options(brisk);
  EXPECT_TRUE(run_for(60s));

  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t short_of_the_end = 0;
  for (const TimedReport& report : reports_) {
    if (!starts_with(report.text, "正在从魔搭下载翻译模型... ")) continue;
    if (report.text.find("... 100% · ") != std::string::npos) continue;
    ++short_of_the_end;
    EXPECT_EQ(report.text.find("剩余约 0 秒"), std::string::npos) << report.text;
  }
  // Some 3 s at a report every half second.
  EXPECT_GE(short_of_the_end, 3u);
}

// A silence shows in the status within 5 s, with the speed at 0, and goes
// once the data comes again.
TEST_F(StatusCadenceTest, SilenceShowsWithinFiveSeconds) {
  std::atomic<Clock::rep> silence_began{0};
  test_support::TestHttpServer server([&](const test_support::TestHttpRequest&, test_support::TestConnection& link) {
    if (!link.write("HTTP/1.1 200 OK\r\nContent-Length: " + SIZE + "\r\n\r\n")) return;
    if (!link.write(std::string_view(model_bytes()).substr(0, 300000))) return;
    silence_began = Clock::now().time_since_epoch().count();
    if (!link.wait_for(8s)) return;
    link.write(std::string_view(model_bytes()).substr(300000));
  });
  point_at(server.base_url() + "/model.gguf");
  EXPECT_TRUE(run_for(30s));
  server.stop();

  std::lock_guard<std::mutex> lock(mutex_);
  ASSERT_NE(silence_began.load(), 0);
  const Clock::time_point silence{Clock::duration(silence_began.load())};
  auto stalled = std::find_if(reports_.begin(), reports_.end(), [](const TimedReport& report) {
    return ai_runtime::download_status_is_waiting(report.text);
  });
  ASSERT_NE(stalled, reports_.end());
  EXPECT_LE(seconds(stalled->at - silence), 5.0);
  EXPECT_TRUE(starts_with(stalled->text, "网络无响应，已等待 ")) << stalled->text;
  // The last reports of the silence say that nothing arrives.
  auto last_stalled = std::find_if(reports_.rbegin(), reports_.rend(), [](const TimedReport& report) {
    return ai_runtime::download_status_is_waiting(report.text);
  });
  EXPECT_NE(last_stalled->text.find(" · 0.0 MiB/秒 · "), std::string::npos) << last_stalled->text;
  EXPECT_TRUE(starts_with(last_stalled->text, "网络无响应，已等待 7 秒……") ||
              starts_with(last_stalled->text, "网络无响应，已等待 8 秒……"))
      << last_stalled->text;
  // Then the transfer's own status again.
  EXPECT_TRUE(std::any_of(last_stalled.base(), reports_.end(), [](const TimedReport& report) {
    return starts_with(report.text, "正在从魔搭下载翻译模型... 100% · ");
  }));
}

struct RangeRow {
  std::string name;
  std::uint64_t range_bytes;
  std::uint64_t partial;
  test_support::HubFault fault;
  std::vector<std::string> ranges;
};
void PrintTo(const RangeRow& row, std::ostream* out) { *out << row.name; }

std::string asked(std::uint64_t first, std::uint64_t last) {
  return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

class BoundedRangeTest : public DownloadTest, public ::testing::WithParamInterface<RangeRow> {};

// Every request asks for a bounded range; ranges follow each other within one
// attempt, and a 200 answer is the whole file.
TEST_P(BoundedRangeTest, AsksForBoundedRangesInOneAttempt) {
  const RangeRow& row = GetParam();
  sandbox_->set_env("PARLAVO_TEST_RANGE_BYTES", std::to_string(row.range_bytes));
  test_support::HubOptions options;
  options.fault = row.fault;
  hub_->set_options(options);
  if (row.partial > 0) write_partial(row.partial);

  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  std::vector<std::string> sent;
  for (const auto& request : hub_->requests()) sent.push_back(request.header("Range").value_or(""));
  EXPECT_EQ(sent, row.ranges);
  EXPECT_EQ(log_, std::vector<std::string>{DONE});
  EXPECT_TRUE(pauses_.empty());
}

constexpr std::uint64_t FIVE = 5 * 1048576ULL;
constexpr std::uint64_t HELD = 1048576ULL + 3;

INSTANTIATE_TEST_SUITE_P(
    Rows, BoundedRangeTest,
    ::testing::Values(RangeRow{"fresh_in_three_ranges",
                               FIVE,
                               0,
                               test_support::HubFault::none,
                               {asked(0, FIVE - 1), asked(FIVE, 2 * FIVE - 1), asked(2 * FIVE, MODEL_SIZE - 1)}},
                      RangeRow{"resume_in_ranges",
                               FIVE,
                               HELD,
                               test_support::HubFault::none,
                               {asked(HELD, HELD + FIVE - 1), asked(HELD + FIVE, HELD + 2 * FIVE - 1),
                                asked(HELD + 2 * FIVE, MODEL_SIZE - 1)}},
                      RangeRow{"whole_file_answer_to_the_first_range",
                               FIVE,
                               0,
                               test_support::HubFault::ignore_range,
                               {asked(0, FIVE - 1)}},
                      RangeRow{"default_range_covers_a_small_model",
                               ai_runtime::DOWNLOAD_RANGE_BYTES,
                               0,
                               test_support::HubFault::none,
                               {asked(0, MODEL_SIZE - 1)}}),
    [](const auto& info) { return info.param.name; });

// A server that answers each range with less than was asked: the next range
// starts where its answer ended, with no retry.
TEST_F(DownloadTest, ShorterRangeAnswersAreFollowedByTheNextRange) {
  ScriptedServer server([](std::size_t, const std::string& request) {
    std::uint64_t from = asked_start(request);
    std::uint64_t last = std::min(from + 1048576, MODEL_SIZE) - 1;
    return ReplyScript{send_bytes("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(last) + "/" + SIZE + "\r\nContent-Length: " +
                                  std::to_string(last + 1 - from) + "\r\nConnection: close\r\n\r\n" +
                                  model_bytes().substr(static_cast<std::size_t>(from), last + 1 - from)),
                       close_connection()};
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_EQ(server.requests().size(), MODEL_SIZE / 1048576 + 1);
  EXPECT_EQ(log_, std::vector<std::string>{DONE});
}

// A server that answers every range with a sliver of it, each answer well
// formed: without a bound it would take one request per sliver, millions for
// the real model. Such answers are attempts without progress.
TEST_F(DownloadTest, RangeAnswersOfASliverAreAttemptsWithoutProgress) {
  ScriptedServer server([](std::size_t, const std::string& request) {
    std::uint64_t from = asked_start(request);
    std::uint64_t last = std::min<std::uint64_t>(from + 1000, MODEL_SIZE) - 1;
    return ReplyScript{send_bytes("HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
                                  std::to_string(last) + "/" + SIZE + "\r\nContent-Length: " +
                                  std::to_string(last + 1 - from) + "\r\nConnection: close\r\n\r\n" +
                                  model_bytes().substr(static_cast<std::size_t>(from), last + 1 - from)),
                       close_connection()};
  });
  point_at(server.url("/m/Qwen3-8B-Q4_K_M.gguf"));
  try {
    run();
    ADD_FAILURE() << "download_model returned";
  } catch (const std::runtime_error& error) {
    EXPECT_TRUE(starts_with(error.what(), "魔搭模型下载失败：下载不完整：3000/")) << error.what();
  }
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<int>{2, 4}));
  EXPECT_EQ(ai_runtime::file_size_if_regular(partial()), 3000u);
}

}  // namespace
}  // namespace download_tests
