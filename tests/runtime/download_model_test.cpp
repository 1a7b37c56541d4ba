// download_model against the stand-in hub: one row per situation on disk and
// on the link, checking the requests sent, the pauses, the log, the result and
// what is left on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <stdexcept>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"

namespace download_tests {
namespace {

using test_support::HubFault;
using test_support::HubOptions;

// Equals 5242887, seven bytes past 5 MiB, so resuming starts off a MiB boundary. The wrong-offset
// row spells this number out in its expected log text, so the two must change together.
constexpr std::uint64_t HELD = 5 * 1048576ULL + 7;
const std::string DONE = "模型下载完成，正在校验文件完整性...";
const std::string SIZE = std::to_string(MODEL_SIZE);
// Any "bytes=N-M" with N above 0.
const std::string ANY_RANGE = "bytes=*";

// Every request asks for a range that ends at the model's last byte or, at or
// past the end, at the byte after the one held.
std::string range(std::uint64_t from) {
  return "bytes=" + std::to_string(from) + "-" + std::to_string(std::max(MODEL_SIZE - 1, from));
}
// The number counts retries, so the first failed attempt is logged with 1. Expectations are
// compared as prefixes, which lets a row pass an empty or shortened text when the exact reason
// doesn't matter.
std::string retry(int number, const std::string& text) {
  return "模型下载中断，正在断点续传（第 " + std::to_string(number) + " 次重试）：" + text;
}

// The finished file before the call: absent, the model's own bytes, or a file of the same length
// with other content.
enum class Destination { none, right, wrong };

// Defaults describe a clean first download, so a row names just what differs. Designated
// initializers must follow the declaration order, so moving a member here means reordering the
// rows that name it.
struct Scenario {
  std::string name{};
  std::optional<std::uint64_t> partial{};  // model bytes already in the .part file
  Destination destination = Destination::none;
  HubOptions hub{};
  // Total attempts, not extra ones: 3 gives three requests and two pauses when all fail, 1 gives a
  // single request with no pause, and 0 sends nothing.
  int retries = 3;
  std::optional<std::string> free_space{};
  // Expected:
  std::optional<std::string> error{};  // the final failure's text; none: success
  // One entry per expected request, in order. An empty optional would demand a request without a
  // Range header, and ANY_RANGE accepts a resume from an unpredictable offset.
  std::vector<std::optional<std::string>> ranges{};
  std::vector<int> pauses{};
  std::vector<std::string> log_prefixes{};  // one per log line, in order
  // Left empty, this demands that no .part file remains, which is what a successful download must
  // leave behind.
  std::optional<std::uint64_t> partial_after{};
  // Turned off where no body bytes arrive: the model was already held in full, or the destination
  // was already right.
  bool reports_transfer = true;  // a success ends with a 100 % transfer report
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario. Without it a failing row would be printed as raw bytes.
void PrintTo(const Scenario& row, std::ostream* out) { *out << row.name; }

// With the default of 1 only the first request misbehaves and the retry can succeed. Rows whose
// fault must outlast the retries pass -1.
HubOptions fault(HubFault kind, int requests = 1) {
  HubOptions options;
  options.fault = kind;
  options.fault_requests = requests;
  return options;
}
// What the count means depends on the fault: where a cut body ends, or, for long_body, how many
// bytes are sent beyond the model's size.
HubOptions with_cut(HubOptions options, std::uint64_t bytes) {
  options.cut_bytes = bytes;
  return options;
}
// Overwrites cut_bytes even when the argument is left out, so a cut set earlier on the same
// options is lost.
HubOptions with_stall(HubOptions options, int ms, std::uint64_t bytes = 0) {
  options.stall_ms = ms;
  options.cut_bytes = bytes;
  return options;
}

std::vector<Scenario> scenarios() {
  HubOptions unknown_total;
  unknown_total.unknown_total = true;
  // One faulty request is enough here: the first body fails the digest check, and the second,
  // again from byte 0, arrives intact. That is why the row expects range(0) twice and DONE on both
  // sides of the retry line.
  HubOptions corrupt = fault(HubFault::corrupt_byte);
  corrupt.corrupt_at = 5 * 1048576ULL;
  HubOptions status_503 = fault(HubFault::error_status, -1);

  // In short_body_resumes the hub stops after 3 MiB, or 3145728 bytes. Those bytes stay in the
  // .part file, one 2-second pause follows, and the second request starts at 3145728. The reset
  // row can't name its offset, because a TCP reset may discard bytes that were received but not
  // yet read, so it uses ANY_RANGE and leaves the reason open.
  return {
      {.name = "fresh", .ranges = {range(0)}, .log_prefixes = {DONE}},
      {.name = "resumes_from_partial", .partial = HELD, .ranges = {range(HELD)}, .log_prefixes = {DONE}},
      {.name = "range_answered_200_restarts",
       .partial = HELD,
       .hub = fault(HubFault::ignore_range),
       .ranges = {range(HELD)},
       .log_prefixes = {DONE}},
      {.name = "content_range_without_total",
       .partial = HELD,
       .hub = unknown_total,
       .ranges = {range(HELD)},
       .log_prefixes = {DONE}},
      {.name = "no_length_headers_expects_model_size",
       .hub = fault(HubFault::no_content_length),
       .ranges = {range(0)},
       .log_prefixes = {DONE}},
      {.name = "short_body_resumes",
       .hub = with_cut(fault(HubFault::cut_short), 3 * 1048576ULL),
       .ranges = {range(0), range(3 * 1048576ULL)},
       .pauses = {2},
       .log_prefixes = {retry(1, "下载不完整：3145728/" + SIZE), DONE}},
      {.name = "reset_resumes",
       .hub = with_cut(fault(HubFault::reset), 5 * 1048576ULL),
       .ranges = {range(0), ANY_RANGE},
       .pauses = {2},
       .log_prefixes = {retry(1, ""), DONE}},
      {.name = "stall_in_body_times_out_and_resumes",
       .hub = with_stall(fault(HubFault::stall_body), 5000, 1048576ULL),
       .ranges = {range(0), range(1048576ULL)},
       .pauses = {2},
       .log_prefixes = {retry(1, "网络连接超时"), DONE}},
      {.name = "stall_before_headers_times_out",
       .hub = with_stall(fault(HubFault::stall_headers), 5000),
       .ranges = {range(0), range(0)},
       .pauses = {2},
       .log_prefixes = {retry(1, "网络连接"), DONE}},
      {.name = "digest_mismatch_downloads_again_without_range",
       .hub = corrupt,
       .ranges = {range(0), range(0)},
       .pauses = {2},
       .log_prefixes = {DONE, retry(1, "翻译模型 SHA256 校验失败，已删除损坏文件。"), DONE}},
      {.name = "error_status_on_every_attempt",
       .partial = HELD,
       .hub = status_503,
       .error = "魔搭模型下载失败：服务器返回 HTTP 503。",
       .ranges = {range(HELD), range(HELD), range(HELD)},
       .pauses = {2, 4},
       .log_prefixes = {retry(1, "服务器返回 HTTP 503。"), retry(2, "服务器返回 HTTP 503。")},
       .partial_after = HELD},
      {.name = "single_attempt_is_wrapped_without_retry_line",
       .hub = status_503,
       .retries = 1,
       .error = "魔搭模型下载失败：服务器返回 HTTP 503。",
       .ranges = {range(0)}},
      {.name = "no_attempts_makes_no_request",
       .partial = HELD,
       .retries = 0,
       .error = "魔搭模型下载失败。",
       .partial_after = HELD},
      {.name = "partial_reply_at_wrong_offset_is_not_appended",
       .partial = HELD,
       .hub = fault(HubFault::wrong_range_start),
       .ranges = {range(HELD), range(HELD)},
       .pauses = {2},
       .log_prefixes = {retry(1, "服务器返回的续传位置不符：应从第 5242887 字节开始，实际从第 0 字节开始。"), DONE}},
      {.name = "complete_partial_answered_416_is_finished",
       .partial = MODEL_SIZE,
       .ranges = {range(MODEL_SIZE)},
       .log_prefixes = {DONE},
       .reports_transfer = false},
      {.name = "complete_partial_answered_empty_206_is_finished",
       .partial = MODEL_SIZE,
       .hub = fault(HubFault::empty_206_at_end, -1),
       .ranges = {range(MODEL_SIZE)},
       .log_prefixes = {DONE},
       .reports_transfer = false},
      {.name = "416_for_a_short_partial_fails_and_keeps_it",
       .partial = HELD,
       .hub = fault(HubFault::range_not_satisfiable, -1),
       .error = "魔搭模型下载失败：服务器返回 HTTP 416。",
       .ranges = {range(HELD), range(HELD), range(HELD)},
       .pauses = {2, 4},
       .log_prefixes = {retry(1, "服务器返回 HTTP 416。"), retry(2, "服务器返回 HTTP 416。")},
       .partial_after = HELD},
      // The bytes past the model's end are never written, so the next
      // attempt's 416 finds the whole model held.
      {.name = "body_longer_than_total_is_cut_at_the_model_size",
       .hub = with_cut(fault(HubFault::long_body, -1), 100),
       .ranges = {range(0), range(MODEL_SIZE)},
       .pauses = {2},
       .log_prefixes = {retry(1, "下载不完整：" + std::to_string(MODEL_SIZE + 100) + "/" + SIZE), DONE}},
      {.name = "verified_destination_is_returned_even_on_a_full_disk",
       .partial = HELD,
       .destination = Destination::right,
       .free_space = "0",
       .partial_after = HELD,
       .reports_transfer = false},
      {.name = "wrong_destination_is_replaced",
       .destination = Destination::wrong,
       .ranges = {range(0)},
       .log_prefixes = {DONE}},
  };
}

// Adds the parameter interface to the existing fixture. TestWithParam would bring in a second
// ::testing::Test base.
class DownloadScenarioTest : public DownloadTest, public ::testing::WithParamInterface<Scenario> {};

// Sets up the hub and disk from the row, makes one call, then compares everything observable. The
// setup has to finish before run(), since the download looks at the disk and the hub as it starts.
TEST_P(DownloadScenarioTest, Behaves) {
  const Scenario& row = GetParam();
  hub_->set_options(row.hub);
  if (row.partial) write_partial(*row.partial);
  if (row.destination == Destination::right) test_support::Sandbox::write_file(destination_, model_bytes());
  if (row.destination == Destination::wrong) {
    // The same length as the model, so a size comparison alone would accept it and only a look at
    // the content can reject it.
    test_support::Sandbox::write_file(destination_, std::string(static_cast<std::size_t>(MODEL_SIZE), 'w'));
  }
  if (row.free_space) sandbox_->set_env("PARLAVO_TEST_FREE_SPACE_BYTES", *row.free_space);

  // Stays empty when the call succeeds, so a single comparison with row.error catches both a
  // missing failure and an unexpected one.
  std::optional<std::string> error;
  try {
    EXPECT_EQ(run(row.retries), destination_);
  } catch (const std::runtime_error& e) {
    error = e.what();
  }

  EXPECT_EQ(error, row.error);
  auto requests = hub_->requests();
  // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
  ASSERT_EQ(requests.size(), row.ranges.size());
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].header("User-Agent"), "Parlavo/2.0.63");
    // A compressed body would make lengths and range offsets count encoded bytes instead of the
    // model's own.
    EXPECT_EQ(requests[i].header("Accept-Encoding"), "identity");
    auto sent = requests[i].header("Range");
    if (row.ranges[i] == ANY_RANGE) {
      ASSERT_TRUE(sent.has_value());
      // A range starting at 0 would mean that the bytes received before the reset were thrown
      // away.
      EXPECT_TRUE(starts_with(*sent, "bytes=") && !starts_with(*sent, "bytes=0-")) << *sent;
    } else {
      EXPECT_EQ(sent, row.ranges[i]);
    }
  }
  EXPECT_EQ(pauses_, row.pauses);
  // Fatal for the same reason as the request count. The first log line is printed because it
  // usually names the failure that upset the count.
  ASSERT_EQ(log_.size(), row.log_prefixes.size()) << (log_.empty() ? "" : log_.front());
  for (std::size_t i = 0; i < log_.size(); ++i) {
    EXPECT_TRUE(starts_with(log_[i], row.log_prefixes[i])) << log_[i];
  }
  EXPECT_EQ(ai_runtime::file_size_if_regular(partial()), row.partial_after);

  // Holds for failed rows too: a report without a percentage, or one outside 0 to 100, is wrong
  // whatever the outcome.
  for (const auto& report : progress_) {
    ASSERT_TRUE(report.percent.has_value());
    EXPECT_GE(*report.percent, 0);
    EXPECT_LE(*report.percent, 100);
  }
  if (!row.error) {
    EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
    if (row.reports_transfer) {
      // The transfer's last report says 100 %, then the check counts anew.
      auto last_transfer = std::find_if(progress_.rbegin(), progress_.rend(), [](const ProgressReport& report) {
        // Searching from the back for the transfer's own prefix skips reports the integrity check
        // may have added afterwards.
        return starts_with(report.text, "正在从魔搭下载翻译模型... ");
      });
      // Must be fatal, since the next check dereferences the iterator.
      ASSERT_NE(last_transfer, progress_.rend());
      // Stops before the speed, which differs from run to run.
      EXPECT_TRUE(starts_with(last_transfer->text, "正在从魔搭下载翻译模型... 100% · 0.01/0.01 GiB · "))
          << last_transfer->text;
    }
    // The check follows the bytes as they are written: the last report is
    // the transfer's, or the check's own when it lagged behind.
    if (!row.ranges.empty() && !progress_.empty()) EXPECT_EQ(progress_.back().percent, 100);
  }
  // A right destination short-circuits the download: exactly one report, already at 100, and no
  // transfer or check reports.
  if (row.destination == Destination::right) {
    ASSERT_EQ(progress_.size(), 1u);
    EXPECT_EQ(progress_[0].percent, 100);
    EXPECT_EQ(progress_[0].text, "翻译模型文件已存在，正在导入...");
  }
}

// Row names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, DownloadScenarioTest, ::testing::ValuesIn(scenarios()),
                         [](const auto& info) { return info.param.name; });

// The fault applies to all requests, so a retry would show up as a second request, a pause or a
// log line. The exception must also arrive under its own type, not inside the general failure that
// ends exhausted retries.
TEST_F(DownloadTest, ContentLengthThatIsNotANumberEndsTheCallAtOnce) {
  hub_->set_options(fault(HubFault::bad_content_length, -1));
  EXPECT_THROW(run(), ai_runtime::UnusableReply);
  EXPECT_EQ(hub_->requests().size(), 1u);
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(log_.empty());
}

TEST_F(DownloadTest, RedirectCarriesTheRangeToTheNewLocation) {
  // A second hub with the same content, so the resumed half from here must join up with the prefix
  // already on disk.
  test_support::ModelHub mirror(test_support::HubContent::from_bytes(model_bytes()));
  HubOptions redirect = fault(HubFault::redirect, -1);
  redirect.redirect_to = mirror.url();
  hub_->set_options(redirect);
  write_partial(HELD);

  EXPECT_EQ(run(), destination_);

  ASSERT_EQ(mirror.requests().size(), 1u);
  // If the header were dropped while following the redirect, the new location would be asked for
  // the whole model instead of the missing tail.
  EXPECT_EQ(mirror.requests()[0].header("Range"), range(HELD));
  EXPECT_EQ(mirror.requests()[0].header("User-Agent"), "Parlavo/2.0.63");
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
}

TEST_F(DownloadTest, NothingListeningIsRetriedThenWrapped) {
  point_at("http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/model.gguf");
  try {
    run();
    FAIL() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(starts_with(e.what(), "魔搭模型下载失败：无法连接到服务器：连接被拒绝")) << e.what();
    // The cause is kept.
    try {
      // Does nothing when no cause is nested, so control then reaches FAIL.
      std::rethrow_if_nested(e);
      FAIL() << "no cause";
    } catch (const ai_runtime::NetworkError&) {
    }
  }
  // Two pauses for three attempts: no wait follows the last failure, and it gets no retry line
  // either.
  EXPECT_EQ(pauses_, (std::vector<int>{2, 4}));
  EXPECT_EQ(log_.size(), 2u);
}

// Five attempts need four waits. The first two are 2 and 4 seconds, and the later ones are held at
// 5.
TEST_F(DownloadTest, PausesGrowToFiveSeconds) {
  hub_->set_options(fault(HubFault::error_status, -1));
  EXPECT_THROW(run(5), std::runtime_error);
  EXPECT_EQ(pauses_, (std::vector<int>{2, 4, 5, 5}));
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[3], "模型下载中断，正在断点续传（第 4 次重试）：服务器返回 HTTP 503。");
}

// Cancellation at each probe: the attempt start, before the first read of the
// body, and during the transfer (a read also answers the probe while it
// waits). A cancellation while the check lags is in prefix_digest_test.cpp.
struct CancelRow {
  std::string name;
  int cancel_at_probe;             // 1-based; 0: when the state below is reached
  std::uint64_t partial_at_least;  // cancel once the .part file holds this much
  std::uint64_t partial_after;     // bytes kept in the .part file, at least
};

void PrintTo(const CancelRow& row, std::ostream* out) { *out << row.name; }

class CancelTest : public DownloadTest, public ::testing::WithParamInterface<CancelRow> {};

// Cancels one download at the row's moment, checks that what is kept is usable, then proves it by
// letting a second call finish from there.
TEST_P(CancelTest, StopsAndKeepsEveryPiece) {
  const CancelRow& row = GetParam();
  int probes = 0;
  auto cancelled = [&] {
    ++probes;
    // Uses >= so the answer stays true once given, even if the download asks again while
    // unwinding.
    if (row.cancel_at_probe > 0) return probes >= row.cancel_at_probe;
    // The .part file may not exist yet at the early probes, which counts as zero bytes held.
    return ai_runtime::file_size_if_regular(partial()).value_or(0) >= row.partial_at_least;
  };
  EXPECT_THROW(run(3, cancelled), ai_runtime::DownloadCancelled);
  // Cancellation isn't treated as a broken link: no pause means no retry was begun.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(log_.size() <= 1);
  std::uint64_t kept = ai_runtime::file_size_if_regular(partial()).value_or(0);
  EXPECT_GE(kept, row.partial_after);
  EXPECT_LT(kept, MODEL_SIZE);
  if (kept > 0) {
    // A resume appends to these bytes, so they must be an exact prefix of the model and not merely
    // the right number.
    EXPECT_EQ(test_support::Sandbox::read_file(partial()), model_bytes().substr(0, kept));
  }
  if (row.partial_after == 0) {
    EXPECT_EQ(kept, 0u);
  }

  // The next call resumes and completes.
  std::size_t requests_before = hub_->requests().size();
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  auto requests = hub_->requests();
  // Compared with the earlier count, because a call cancelled at its first probe and one cancelled
  // later may have sent different numbers of requests.
  ASSERT_EQ(requests.size(), requests_before + 1);
  // With nothing kept this is the full range from byte 0, so one check covers both fresh and
  // resumed calls.
  EXPECT_EQ(requests.back().header("Range"), range(kept));
}

INSTANTIATE_TEST_SUITE_P(Probes, CancelTest,
                         ::testing::Values(CancelRow{"at_attempt_start", 1, 0, 0},
                                           CancelRow{"before_first_read", 2, 0, 0},
                                           CancelRow{"after_two_pieces", 0, 2 * 4194304ULL, 2 * 4194304ULL}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace download_tests
