// Two calls of download_model on one destination at once, from two threads
// and from two processes: the second waits for the first, and the hub serves
// one transfer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/store_locks.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/standin_control.h"

namespace download_tests {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::Not;

const std::string WAIT_LINE = "同一个模型文件正由另一个下载写入，等待其完成后继续...";

class ConcurrentDownloadTest : public DownloadTest {
 protected:
  void SetUp() override {
    DownloadTest::SetUp();
    // About two seconds per transfer, so that the second call comes mid-way.
    test_support::HubOptions slow;
    slow.bytes_per_second = 6 * 1024 * 1024;
    hub_->set_options(slow);
    sandbox_->set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "5000");
  }

  bool wait_for_partial(std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (ai_runtime::file_size_if_regular(partial()).value_or(0) > 0) return true;
    return false;
  }

  fs::path call(std::vector<std::string>& log, ai_runtime::CancelledCallback cancelled = {}) {
    return ai_runtime::download_model(
        destination_, {}, [&log](const std::string& line) { log.push_back(line); }, std::move(cancelled));
  }

  void expect_one_whole_transfer() {
    auto requests = hub_->requests();
    ASSERT_EQ(requests.size(), 1u) << "one transfer for two calls";
    EXPECT_EQ(requests[0].header("Range"), "bytes=0-" + std::to_string(MODEL_SIZE - 1)) << "from byte 0";
    EXPECT_EQ(ai_runtime::sha256_file(destination_), ai_runtime::sha256_hex(model_bytes()));
    EXPECT_FALSE(fs::exists(partial()));
  }
};

TEST_F(ConcurrentDownloadTest, TwoThreadsOnOneDestination) {
  std::vector<std::string> first_log, second_log;
  auto first = std::async(std::launch::async, [&] { return call(first_log); });
  ASSERT_TRUE(wait_for_partial(10s));
  fs::path second = call(second_log);
  EXPECT_EQ(first.get(), destination_);
  EXPECT_EQ(second, destination_);
  expect_one_whole_transfer();
  EXPECT_THAT(second_log, Contains(WAIT_LINE));
  EXPECT_THAT(first_log, Not(Contains(WAIT_LINE)));
}

TEST_F(ConcurrentDownloadTest, TwoProcessesOnOneDestination) {
  ai_runtime::ProcessOptions options;
  options.program = test_support::caller_exe();
  options.args = {"download", ai_runtime::path_to_utf8(destination_)};
  options.capture_output = true;
  options.die_with_parent = true;
  auto other =
      std::async(std::launch::async, [&] { return ai_runtime::run_process(options, std::chrono::minutes(2)); });
  ASSERT_TRUE(wait_for_partial(20s));
  std::vector<std::string> log;
  EXPECT_EQ(call(log), destination_);
  ai_runtime::ProcessResult result = other.get();
  EXPECT_EQ(result.exit_code, 0) << result.output;
  expect_one_whole_transfer();
  EXPECT_THAT(log, Contains(WAIT_LINE));
}

// The main program and the tool on one store: while this call waits for
// the destination, the other caller finishes its download and registers it,
// which moves the file into the store. The store's verified blob is handed
// back; nothing is fetched again.
TEST_F(ConcurrentDownloadTest, ModelRegisteredWhileWaitingIsNotFetchedAgain) {
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox_->model_root()));
  fs::create_directories(destination_.parent_path());
  std::optional<ai_runtime::FileLock> other = ai_runtime::try_lock_file(ai_runtime::download_lock_path(destination_));
  ASSERT_TRUE(other);
  std::vector<std::string> log;
  auto waiting = std::async(std::launch::async, [&] { return call(log); });
  ASSERT_NE(waiting.wait_for(300ms), std::future_status::ready);
  test_support::Sandbox::write_file(ai_runtime::model_blob_path(), model_bytes());
  other.reset();

  EXPECT_EQ(waiting.get(), ai_runtime::model_blob_path());
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_THAT(log, Contains(WAIT_LINE));
  EXPECT_FALSE(fs::exists(partial()));
}

// The store's verified blob with a second name (a user who shares it with
// another program's store by a hard link): the store's own file still, and
// handed back; nothing is fetched again.
TEST_F(ConcurrentDownloadTest, StoreBlobWithASecondNameIsHandedBack) {
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox_->model_root()));
  const fs::path blob = ai_runtime::model_blob_path();
  test_support::Sandbox::write_file(blob, model_bytes());
  const fs::path shared = sandbox_->base() / "另一个程序的模型库" / "qwen3.gguf";
  fs::create_directories(shared.parent_path());
  std::error_code ec;
  fs::create_hard_link(blob, shared, ec);
  if (ec) GTEST_SKIP() << "no hard links here";
  std::vector<std::string> log;

  EXPECT_EQ(call(log), blob);
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_TRUE(fs::exists(shared)) << "the other name stays";
}

// A blob of the right size that is not the model is not handed back.
TEST_F(ConcurrentDownloadTest, StoreBlobOfOtherBytesIsNotHandedBack) {
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox_->model_root()));
  test_support::Sandbox::write_file(ai_runtime::model_blob_path(), std::string(MODEL_SIZE, '\0'));
  std::vector<std::string> log;
  EXPECT_EQ(call(log), destination_);
  EXPECT_EQ(hub_->requests().size(), 1u);
}

// Two real callers: one downloads and at once moves the file into the store
// (as its import_model does); the other, which waited, finds it there or
// still at the destination, and never starts a second transfer.
TEST_F(ConcurrentDownloadTest, SecondCallerAfterTheFirstRegisteredFetchesNothing) {
  sandbox_->set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox_->model_root()));
  const fs::path blob = ai_runtime::model_blob_path();
  fs::create_directories(blob.parent_path());
  std::vector<std::string> first_log, second_log;
  auto first = std::async(std::launch::async, [&] {
    fs::path file = call(first_log);
    ai_runtime::rename_replace(file, blob);
    return file;
  });
  ASSERT_TRUE(wait_for_partial(10s));
  fs::path second = call(second_log);
  first.get();

  auto requests = hub_->requests();
  ASSERT_EQ(requests.size(), 1u) << "one transfer for two callers";
  EXPECT_THAT(second_log, Contains(WAIT_LINE));
  EXPECT_TRUE(second == blob || second == destination_) << ai_runtime::path_to_utf8(second);
  // What the second caller hands on names the model, wherever the first put it.
  EXPECT_EQ(ai_runtime::sha256_file(fs::exists(second) ? second : blob), ai_runtime::sha256_hex(model_bytes()));
}

TEST_F(ConcurrentDownloadTest, CancelWhileWaitingTouchesNothing) {
  // A holder of the destination's lock that does nothing else.
  fs::create_directories(destination_.parent_path());
  std::optional<ai_runtime::FileLock> holder = ai_runtime::try_lock_file(ai_runtime::download_lock_path(destination_));
  ASSERT_TRUE(holder);
  write_partial(1000);
  std::vector<std::string> log;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(call(log, [&] { return std::chrono::steady_clock::now() - start > 300ms; }),
               ai_runtime::DownloadCancelled);
  EXPECT_EQ(log, std::vector<std::string>{WAIT_LINE});
  EXPECT_TRUE(hub_->requests().empty());
  EXPECT_EQ(ai_runtime::file_size_if_regular(partial()), 1000u);
  EXPECT_FALSE(fs::exists(destination_));
}

}  // namespace
}  // namespace download_tests
