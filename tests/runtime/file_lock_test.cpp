// The OS file lock: exclusive between threads of this process and between
// processes, a wait that asks its cancellation probe often, and a lock whose
// holder was killed that is free at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "ai_runtime/platform/file_lock.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "tests/runtime/store_test_support.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

using namespace store_tests;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The test process and a second process started by start_holder() compete for one lock file, and
// the ready file is the only signal that comes back from that second process. Tests probe with
// try_lock_file(), which gives an empty optional while the lock is taken elsewhere.
class FileLockTest : public ::testing::Test {
 protected:
  // The directory name has Chinese characters and a space, so each test also takes such a path
  // through the lock code, and the holder tests through a command line too.
  fs::path lock_file() const { return sandbox.base() / p8("锁 目录") / "a.lock"; }
  fs::path ready_file() const { return sandbox.base() / "holder-ready"; }
  void SetUp() override { fs::create_directories(lock_file().parent_path()); }

  // runtime_caller holding the lock in a process of its own.
  ai_runtime::ChildProcess start_holder() {
    ai_runtime::ProcessOptions options;
    options.program = test_support::caller_exe();
    options.args = {u8(lock_file()), u8(ready_file())};
    // Put in front of the two paths, so the arguments end up as "hold", the lock file, the ready
    // file.
    options.args.insert(options.args.begin(), "hold");
    options.die_with_parent = true;
    return ai_runtime::start_process(options);
  }
  // Looks every 20 ms. Nothing here deletes the ready file, so false means only "not yet" and a
  // later call can still return true.
  bool wait_ready(std::chrono::milliseconds limit) {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (fs::exists(ready_file())) return true;
    return false;
  }
  // Waits up to `limit` for the lock; empty when it stayed taken.
  ai_runtime::FileLock wait_up_to(std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    try {
      // Past the limit the probe answers true and the wait throws DownloadCancelled, which becomes
      // an empty owner whose held() is false. Other exceptions pass through to the test.
      return ai_runtime::wait_for_file_lock(lock_file(), [&] { return Clock::now() > end; });
    } catch (const ai_runtime::DownloadCancelled&) {
      return {};
    }
  }

  test_support::Sandbox sandbox;
};

TEST_F(FileLockTest, AnotherThreadOfThisProcessWaitsUntilTheHolderReleases) {
  std::optional<ai_runtime::FileLock> first = ai_runtime::try_lock_file(lock_file());
  ASSERT_TRUE(first && first->held());
  EXPECT_TRUE(fs::exists(lock_file())) << "the lock file is created";

  std::atomic<int> waits{0};
  // A deferred call would not start until get(), and wait_for() would report deferred instead of
  // timeout. The counter is atomic because that thread raises it while this one reads it.
  auto second = std::async(std::launch::async, [&] {
    EXPECT_FALSE(ai_runtime::try_lock_file(lock_file())) << "a second handle in another thread conflicts";
    return ai_runtime::wait_for_file_lock(lock_file(), {}, [&] { ++waits; });
  });
  EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout) << "the second waits while the first holds";
  EXPECT_EQ(waits.load(), 1) << "the wait is announced once";
  // The second wait has no cancellation probe, so it ends only through this release.
  first->release();
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  // The lock was taken on the async thread and is now owned here, so it has to outlive the thread
  // that took it.
  ai_runtime::FileLock taken = second.get();
  EXPECT_TRUE(taken.held());
  EXPECT_EQ(waits.load(), 1);
  EXPECT_FALSE(ai_runtime::try_lock_file(lock_file())) << "now the second holds it";
}

TEST_F(FileLockTest, AWaitAsksCancelledOftenAndStopsWithoutTheLock) {
  auto holder = ai_runtime::try_lock_file(lock_file());
  ASSERT_TRUE(holder);
  std::vector<Clock::time_point> asked;
  auto start = Clock::now();
  EXPECT_THROW(ai_runtime::wait_for_file_lock(lock_file(),
                                              [&] {
                                                asked.push_back(Clock::now());
                                                return Clock::now() - start > 1s;
                                              }),
               ai_runtime::DownloadCancelled);
  // At least every 100 ms: over a second that is ten times; a loaded machine
  // may stretch a pause, never skip a probe.
  EXPECT_GE(asked.size(), 8u);
  // The last probe recorded is the one that answered true, so this measures from that answer to
  // the exception being caught.
  EXPECT_LT(Clock::now() - asked.back(), 200ms) << "the cancellation ends the wait at once";
  EXPECT_FALSE(ai_runtime::try_lock_file(lock_file())) << "the holder still holds it";
}

TEST_F(FileLockTest, AFreeLockIsTakenWithoutAskingCancelledOrAnnouncingAWait) {
  bool asked = false, announced = false;
  ai_runtime::FileLock lock = ai_runtime::wait_for_file_lock(
      lock_file(), [&] { return asked = true; }, [&] { announced = true; });
  EXPECT_TRUE(lock.held());
  EXPECT_FALSE(asked);
  EXPECT_FALSE(announced);
}

TEST_F(FileLockTest, TheOwnerIsMoveOnlyAndReleasesOnce) {
  ai_runtime::FileLock outer;
  EXPECT_FALSE(outer.held());
  {
    ai_runtime::FileLock inner = std::move(*ai_runtime::try_lock_file(lock_file()));
    outer = std::move(inner);
    EXPECT_FALSE(inner.held());
  }
  EXPECT_TRUE(outer.held());
  // The inner owner has been destroyed by now, after its lock moved to the outer one.
  EXPECT_FALSE(ai_runtime::try_lock_file(lock_file())) << "the moved-from owner released nothing";
  outer = ai_runtime::FileLock();
  EXPECT_TRUE(ai_runtime::try_lock_file(lock_file())) << "assigning an empty owner releases";
}

TEST_F(FileLockTest, AnotherProcessWaitsForOursAndTakesItWhenReleased) {
  auto ours = ai_runtime::try_lock_file(lock_file());
  ASSERT_TRUE(ours);
  ai_runtime::ChildProcess holder = start_holder();
  EXPECT_FALSE(wait_ready(1500ms)) << "the other process waits while we hold the lock";
  ours->release();
  EXPECT_TRUE(wait_ready(10s)) << "and takes it once released";
  EXPECT_FALSE(ai_runtime::try_lock_file(lock_file()));
  holder.kill();
  holder.wait(10s);
}

// SIGKILL on Linux, TerminateProcess on Windows: no clean-up runs in the
// holder, and still the lock is free.
TEST_F(FileLockTest, AKilledHolderLeavesNoLock) {
  ai_runtime::ChildProcess holder = start_holder();
  ASSERT_TRUE(wait_ready(10s));
  EXPECT_FALSE(ai_runtime::try_lock_file(lock_file())) << "held by the other process";
  holder.kill();
  // A wait, not a single try: kill() can return before the system has finished ending the process
  // and dropped its lock.
  ai_runtime::FileLock lock = wait_up_to(5s);
  EXPECT_TRUE(lock.held()) << "the lock of a killed holder is free";
  holder.wait(10s);
}

TEST_F(FileLockTest, ALockFileThatCannotBeOpenedIsAFileSystemFailure) {
  fs::create_directories(lock_file());  // a directory where the file should be
  // An empty optional would be wrong here, since callers read that as "taken by someone else" and
  // might wait for a lock that can never come.
  EXPECT_THROW(ai_runtime::try_lock_file(lock_file()), ai_runtime::FileSystemError);
}

}  // namespace
