// The check of the model follows the partial file as it is written: it reads
// the bytes back from disk, starts again with the file, and stands in the
// way of the finished model only while it lags behind the transfer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "tests/runtime/download_fixture.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace download_tests {
namespace {

using namespace std::chrono_literals;

constexpr const char* CHECK_TEXT = "正在校验翻译模型文件... ";

bool is_check(const ProgressReport& report) { return starts_with(report.text, CHECK_TEXT); }

std::string range_from(std::uint64_t held) { return "bytes=" + std::to_string(held) + "-"; }

// Held bytes that are not the model's: only a digest of what lies on disk
// can tell.
TEST_F(DownloadTest, HeldBytesOfAnotherFileFailTheCheckAndTheNextAttemptStartsAfresh) {
  test_support::Sandbox::write_file(partial(), std::string(5 * 1048576, 'x'));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_TRUE(ends_with(log_[1], "翻译模型 SHA256 校验失败，已删除损坏文件。")) << log_[1];
  auto requests = hub_->requests();
  ASSERT_GE(requests.size(), 2u);
  EXPECT_TRUE(starts_with(requests[0].header("Range").value_or(""), range_from(5 * 1048576)));
  EXPECT_TRUE(starts_with(requests[1].header("Range").value_or(""), range_from(0)));
}

// A range request answered with the whole file empties the partial file: the
// digest of its old bytes, wrong ones here, must go with them.
TEST_F(DownloadTest, AWholeFileForARangeStartsTheDigestAgain) {
  test_support::HubOptions whole;
  whole.fault = test_support::HubFault::ignore_range;
  hub_->set_options(whole);
  test_support::Sandbox::write_file(partial(), std::string(5 * 1048576, 'x'));
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  EXPECT_EQ(log_, std::vector<std::string>{"模型下载完成，正在校验文件完整性..."});
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DownloadTest, TheCheckShowsNoStepOfItsOwnWhenItKeepsUp) {
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(std::count_if(progress_.begin(), progress_.end(), is_check), 0);
  ASSERT_FALSE(progress_.empty());
  EXPECT_TRUE(starts_with(progress_.back().text, "正在从魔搭下载翻译模型... 100% · ")) << progress_.back().text;
}

// A check that lags (each piece held back, as on a slow disk) shows its own
// percent, rising to 100, after the transfer's last report.
TEST_F(DownloadTest, ALaggingCheckShowsItsOwnPercentUpTo100) {
  sandbox_->set_env("PARLAVO_TEST_HASH_PIECE_DELAY_MS", "400");
  EXPECT_EQ(run(), destination_);
  auto first_check = std::find_if(progress_.begin(), progress_.end(), is_check);
  ASSERT_NE(first_check, progress_.end());
  int last = 0;
  for (auto it = first_check; it != progress_.end(); ++it) {
    ASSERT_TRUE(is_check(*it)) << it->text;
    EXPECT_GE(*it->percent, last);
    EXPECT_EQ(it->text, CHECK_TEXT + std::to_string(*it->percent) + "%");
    last = *it->percent;
  }
  EXPECT_EQ(last, 100);
}

// Cancel while the check catches up: within a second, and the whole partial
// file stays, which the next call finishes without fetching a byte again.
TEST_F(DownloadTest, CancelWhileTheCheckLagsEndsWithinASecondAndKeepsTheWholeFile) {
  sandbox_->set_env("PARLAVO_TEST_HASH_PIECE_DELAY_MS", "5000");
  std::atomic<bool> cancel{false};
  std::chrono::steady_clock::time_point asked{};
  auto cancelled = [&] {
    if (!cancel && std::any_of(progress_.begin(), progress_.end(), is_check)) {
      asked = std::chrono::steady_clock::now();
      cancel = true;
    }
    return cancel.load();
  };
  EXPECT_THROW(run(3, cancelled), ai_runtime::DownloadCancelled);
  ASSERT_TRUE(cancel);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_FALSE(ai_runtime::file_size_if_regular(destination_).has_value());
  EXPECT_EQ(test_support::Sandbox::read_file(partial()), model_bytes());

  sandbox_->set_env("PARLAVO_TEST_HASH_PIECE_DELAY_MS", "0");
  const std::size_t requests_before = hub_->requests().size();
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(test_support::Sandbox::read_file(destination_), model_bytes());
  auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), requests_before + 1);
  EXPECT_TRUE(starts_with(requests.back().header("Range").value_or(""), range_from(MODEL_SIZE)));
}

// A link that breaks off again and again: the digest follows the partial
// file across the attempts of a call, so that the bytes hashed before a break
// are not hashed again after it, and the model is verified as soon as the
// last piece is hashed (each 1 MiB piece held back 50 ms here, as on a slow
// disk).
TEST_F(DownloadTest, TheCheckKeepsWhatItHashedAcrossABreak) {
  sandbox_->set_env("PARLAVO_TEST_HASH_PIECE_DELAY_MS", "50");
  sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "5000");
  test_support::HubOptions cut;
  cut.fault = test_support::HubFault::stall_body;
  cut.fault_requests = 1;
  cut.cut_bytes = 3 * 4194304ULL;
  // Time enough for the twelve pieces received to be hashed before the break.
  cut.stall_ms = 2000;
  hub_->set_options(cut);
  EXPECT_EQ(run(), destination_);
  EXPECT_EQ(hub_->requests().size(), 2u);
  EXPECT_EQ(std::count_if(progress_.begin(), progress_.end(), is_check), 0);
  EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
}

// What another program may do to the partial file once its last byte is
// written, while the digest that read it finishes: the digest is of the
// bytes it read, and vouches for no other file nor for bytes past them.
enum class LateChange { tail_appended, replaced_by_a_wrong_copy };

class ChangedPartialTest : public DownloadTest, public ::testing::WithParamInterface<LateChange> {};

TEST_P(ChangedPartialTest, NeverBecomesTheVerifiedModel) {
#ifdef _WIN32
  // The writer's own handle does not share deletion: nobody can replace the file under it.
  if (GetParam() == LateChange::replaced_by_a_wrong_copy) GTEST_SKIP() << "the open partial file cannot be replaced";
#endif
  bool changed = false;
  auto change_once = [&](std::optional<int> percent, const std::string& text) {
    progress_.push_back({percent, text});
    if (changed || percent != 100 || !starts_with(text, "正在从魔搭下载翻译模型... 100%")) return;
    changed = true;
    if (GetParam() == LateChange::tail_appended) {
      std::ofstream(partial(), std::ios::binary | std::ios::app) << "tail";
    } else {
      std::string wrong = model_bytes();
      wrong[0] = static_cast<char>(wrong[0] ^ 0x55);
      const fs::path copy = partial().parent_path() / "wrong-copy";
      test_support::Sandbox::write_file(copy, wrong);
      fs::rename(copy, partial());
    }
  };
  EXPECT_EQ(ai_runtime::download_model(
                destination_, change_once, [this](const std::string& line) { log_.push_back(line); }, {}, 3),
            destination_);
  ASSERT_TRUE(changed);
  EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
  EXPECT_EQ(ai_runtime::file_size_if_regular(destination_), MODEL_SIZE);
}

INSTANTIATE_TEST_SUITE_P(Cases, ChangedPartialTest,
                         ::testing::Values(LateChange::tail_appended, LateChange::replaced_by_a_wrong_copy),
                         [](const auto& info) {
                           return std::string(info.param == LateChange::tail_appended ? "TailAppended"
                                                                                      : "ReplacedByAWrongCopy");
                         });

#ifndef _WIN32
// A named pipe put in the partial file's place after the writer opened it:
// the digest's own opening of the file must not wait for a writer to the
// pipe for ever (nor hold a cancellation, which waits for the digest's
// thread), and the next attempt goes on from byte 0.
TEST_F(DownloadTest, APipeInThePartialFilesPlaceDoesNotHoldTheCheck) {
  bool swapped = false;
  auto swap_once = [&] {
    if (!swapped && ai_runtime::is_regular_file(partial())) {
      swapped = true;
      fs::remove(partial());
      EXPECT_EQ(::mkfifo(partial().c_str(), 0600), 0);
    }
    return false;
  };
  auto done = std::async(std::launch::async, [&] { return run(3, swap_once); });
  if (done.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the check waits for a writer to the pipe";
    // A writer that comes and goes at once lets the blocked opening return.
    for (int i = 0; i < 100 && done.wait_for(0s) != std::future_status::ready; ++i) {
      int fd = ::open(partial().c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
      std::this_thread::sleep_for(50ms);
    }
  }
  EXPECT_EQ(done.get(), destination_);
  EXPECT_TRUE(swapped);
  EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
}
#endif

}  // namespace
}  // namespace download_tests
