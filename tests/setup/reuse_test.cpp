// The cheaper roads before a download that need no registration: carrying
// over earlier download files, and the tests that make the roads give way.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "setup/copy_status.h"
#include "setup/reuse.h"
#include "setup/setup_session.h"
#include "tests/setup/session_probe.h"
#include "tests/support/sandbox.h"
#include "tests/support/undeletable_file.h"

#ifdef _WIN32
#include <chrono>

#include "tests/support/file_holder.h"
#else
#include <sys/mount.h>
#include <unistd.h>

#include "tests/support/private_mount_namespace.h"
#endif

namespace {

namespace fs = std::filesystem;
using model_setup_test::drain;
using ::testing::Contains;

constexpr std::uint64_t MODEL_SIZE = 16;

std::optional<std::uint64_t> size_of(const fs::path& path) { return ai_runtime::file_size_if_regular(path); }

std::vector<std::string> logs_only(const std::vector<std::string>& lines) {
  std::vector<std::string> logs;
  for (const auto& line : lines) {
    if (line.rfind("log:", 0) == 0) logs.push_back(line);
  }
  return logs;
}

class ReuseTest : public ::testing::Test {
 protected:
  explicit ReuseTest(test_support::SandboxDisk disk = test_support::SandboxDisk::temporary) : sandbox(disk) {
    sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(MODEL_SIZE));
    sandbox.set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(current_root()));
  }
  fs::path current_root() const { return sandbox.model_root(); }
  fs::path previous_root() const { return sandbox.base() / "旧版 安装" / "models"; }
  fs::path earlier_download() const {
    return previous_root().parent_path() / "downloads" / ai_runtime::MODEL_FILE_NAME;
  }
  fs::path current_download() const { return current_root().parent_path() / "downloads" / ai_runtime::MODEL_FILE_NAME; }
  static fs::path partial(const fs::path& download) { return ai_runtime::partial_path_of(download); }
  fs::path blob_in(const fs::path& root) const {
    return ai_runtime::store_blob_path(root, ai_runtime::model_identity().sha256);
  }
  static void write_size(const fs::path& path, std::optional<std::uint64_t> size) {
    if (size) test_support::Sandbox::write_file(path, std::string(*size, 'x'));
  }

  test_support::Sandbox sandbox;
};

struct CarryCase {
  const char* name;
  // Sizes before: earlier finished, earlier .part, current finished, current .part.
  std::optional<std::uint64_t> earlier_final, earlier_part, current_final, current_part;
  // Sizes after, same order.
  std::optional<std::uint64_t> after_earlier_final, after_earlier_part, after_current_final, after_current_part;
  int carried;  // log lines
};

class CarryTest : public ReuseTest, public ::testing::WithParamInterface<CarryCase> {};

TEST_P(CarryTest, OnlySizesDecide) {
  const auto& c = GetParam();
  write_size(earlier_download(), c.earlier_final);
  write_size(partial(earlier_download()), c.earlier_part);
  write_size(current_download(), c.current_final);
  write_size(partial(current_download()), c.current_part);
  model_setup::SetupSession session;
  model_setup::move_previous_download(session, previous_root());
  EXPECT_EQ(size_of(earlier_download()), c.after_earlier_final);
  EXPECT_EQ(size_of(partial(earlier_download())), c.after_earlier_part);
  EXPECT_EQ(size_of(current_download()), c.after_current_final);
  EXPECT_EQ(size_of(partial(current_download())), c.after_current_part);
  EXPECT_TRUE(fs::is_directory(current_download().parent_path())) << "created even when nothing is carried";
  auto lines = drain(session);
  EXPECT_EQ(static_cast<int>(lines.size()), c.carried);
  for (const auto& line : lines) EXPECT_THAT(line, ::testing::StartsWith("log:正在迁移已有模型下载文件："));
}

constexpr std::nullopt_t none = std::nullopt;

INSTANTIATE_TEST_SUITE_P(
    Cases, CarryTest,
    ::testing::Values(CarryCase{"NothingEarlier", none, none, none, none, none, none, none, none, 0},
                      CarryCase{"PartCarried", none, 5, none, none, none, none, none, 5, 1},
                      CarryCase{"LargerCurrentPartStays", none, 5, none, 7, none, 5, none, 7, 0},
                      CarryCase{"EqualCurrentPartStays", none, 5, none, 5, none, 5, none, 5, 0},
                      CarryCase{"SmallerCurrentPartReplaced", none, 7, none, 5, none, none, none, 7, 1},
                      CarryCase{"EmptyEarlierFileCarried", 0, none, none, none, none, none, 0, none, 1},
                      CarryCase{"BothKindsCarried", 4, 6, none, none, none, none, 4, 6, 2},
                      CarryCase{"EachKindOnItsOwn", 4, 6, 9, none, 4, none, 9, 6, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReuseTest, WithoutPreviousRootMigrationTouchesNothing) {
  model_setup::SetupSession session;
  EXPECT_FALSE(model_setup::migrate_previous_model(session, "ollama.exe", std::nullopt));
  EXPECT_FALSE(fs::exists(current_download().parent_path()));
  EXPECT_TRUE(drain(session).empty());
}

TEST_F(ReuseTest, WrongSizedEarlierBlobGivesWayToTheDownloadFiles) {
  write_size(blob_in(previous_root()), MODEL_SIZE - 1);
  write_size(partial(earlier_download()), 3);
  model_setup::SetupSession session;
  EXPECT_FALSE(model_setup::migrate_previous_model(session, "ollama.exe", previous_root()));
  EXPECT_EQ(size_of(blob_in(previous_root())), MODEL_SIZE - 1) << "the wrong-sized blob stays";
  EXPECT_EQ(size_of(partial(current_download())), 3u);
}

// The earlier root is the current one under another spelling: a link on
// Linux, other letter case on Windows.
fs::path other_spelling(const fs::path& root, const fs::path& scratch) {
#ifdef _WIN32
  (void)scratch;
  return ai_runtime::path_from_utf8(ai_runtime::ascii_upper(ai_runtime::path_to_utf8(root)));
#else
  fs::create_directories(root);
  fs::create_directories(scratch);
  fs::path link = scratch / "链接";
  fs::create_directory_symlink(root, link);
  return link;
#endif
}

TEST_F(ReuseTest, SameLocationUnderAnotherSpellingIsNeitherMigratedNorEmptied) {
  fs::path spelled = other_spelling(current_root(), sandbox.base() / "别处");
  ASSERT_NE(ai_runtime::path_to_utf8(spelled), ai_runtime::path_to_utf8(current_root()));
  EXPECT_TRUE(model_setup::same_location(spelled, current_root()));
  write_size(blob_in(current_root()), MODEL_SIZE);
  model_setup::SetupSession session;
  EXPECT_FALSE(model_setup::migrate_previous_model(session, "ollama.exe", spelled));
  EXPECT_EQ(size_of(blob_in(current_root())), MODEL_SIZE);
  EXPECT_TRUE(drain(session).empty());
}

TEST_F(ReuseTest, SameLocationDoesNotCarryDownloadFilesOntoThemselves) {
  write_size(partial(current_download()), 5);
  model_setup::SetupSession session;
  model_setup::move_previous_download(session, current_root());
  EXPECT_EQ(size_of(partial(current_download())), 5u);
  EXPECT_TRUE(drain(session).empty());
}

#ifndef _WIN32
// An earlier download file that cannot even be looked at (here a link to
// itself; for another user, denied access) would fail every run the same
// way, since nothing of the tool's own can mend the earlier installation: it
// is logged with the system's own text and not carried over, and the call
// goes on with the other file.
TEST_F(ReuseTest, EarlierFileThatCannotBeTestedIsLoggedAndSkipped) {
  fs::path loop = earlier_download();
  fs::create_directories(loop.parent_path());
  fs::create_symlink(loop.filename(), loop);
  write_size(partial(earlier_download()), 3);
  model_setup::SetupSession session;
  for (int call = 1; call <= 2; ++call) {
    EXPECT_NO_THROW(model_setup::migrate_previous_model(session, "ollama.exe", previous_root())) << "call " << call;
    auto lines = drain(session);
    EXPECT_THAT(lines, Contains("log:无法检查旧的模型下载文件：" + ai_runtime::path_to_utf8(loop) + "（" +
                                ai_runtime::system_error_text(ELOOP) + "）。"))
        << "call " << call;
  }
  EXPECT_EQ(size_of(partial(current_download())), 3u) << "the other file is carried over";
  EXPECT_FALSE(fs::exists(current_download()));
}
#endif

// An earlier download file that will not move is copied and left, or, when not
// even a copy can be made, not carried over; the call never fails for it, and
// a second call leaves everything as it is.
struct StuckPartCase {
  const char* name;
  bool readable;
  std::optional<std::uint64_t> after_current_part;
  const char* line;  // after the carry line
};

class StuckPartTest : public ReuseTest, public ::testing::WithParamInterface<StuckPartCase> {};

TEST_P(StuckPartTest, GivesWay) {
  const StuckPartCase& c = GetParam();
  fs::path earlier = partial(earlier_download());
  write_size(earlier, 5);
#ifdef _WIN32
  test_support::FileHolder holder(
      earlier, c.readable ? test_support::FileHolder::Share::Read : test_support::FileHolder::Share::None,
      std::chrono::seconds(60));
#else
  if (!c.readable) GTEST_SKIP() << "root reads every file";
  test_support::UndeletableFile stuck(earlier);
  if (!stuck.applied()) GTEST_SKIP() << "needs root for the immutable flag";
#endif
  model_setup::SetupSession session;
  model_setup::move_previous_download(session, previous_root());
  EXPECT_EQ(size_of(partial(current_download())), c.after_current_part);
  EXPECT_EQ(size_of(earlier), 5u);
  auto lines = logs_only(drain(session));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "log:正在迁移已有模型下载文件：" + ai_runtime::path_to_utf8(earlier));
  EXPECT_THAT(lines[1], ::testing::StartsWith(std::string("log:") + c.line));
  if (c.after_current_part) {
    model_setup::move_previous_download(session, previous_root());
    EXPECT_TRUE(drain(session).empty()) << "the copy is as large as the earlier file";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StuckPartTest,
    ::testing::Values(StuckPartCase{"CopiedAndLeft", true, 5, "旧的模型下载文件无法删除，已保留，可稍后手动删除："},
                      StuckPartCase{"NotCarriedOver", false, none, "旧的模型下载文件无法迁移，将重新下载："}),
    [](const auto& info) { return std::string(info.param.name); });

// A larger earlier file that cannot be carried over must not cost the smaller
// current one: the current file is replaced only by a whole move or copy.
// The earlier file here cannot be copied because the current downloads lie
// on a full small volume (Linux, root, a private mount namespace) or because
// another process holds it without sharing (Windows).
TEST_F(ReuseTest, CurrentFileStaysWhenTheLargerEarlierOneCannotBeCarried) {
  fs::path current = partial(current_download());
  fs::create_directories(current.parent_path());
#ifdef _WIN32
  write_size(partial(earlier_download()), 7);
  write_size(current, 5);
  test_support::FileHolder holder(partial(earlier_download()), test_support::FileHolder::Share::None,
                                  std::chrono::seconds(60));
  const std::uint64_t current_size = 5;
#endif
  auto check = [&] {
#ifndef _WIN32
    ASSERT_EQ(::mount("tmpfs", current.parent_path().c_str(), "tmpfs", 0, "size=64k"), 0);
    const std::uint64_t current_size = 40 * 1024;
    write_size(current, current_size);
    write_size(partial(earlier_download()), 100 * 1024);
#endif
    model_setup::SetupSession session;
    model_setup::move_previous_download(session, previous_root());
    EXPECT_EQ(size_of(current), current_size);
    EXPECT_TRUE(size_of(partial(earlier_download())));
    auto lines = drain(session);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith("log:旧的模型下载文件无法迁移，将重新下载："));
  };
#ifdef _WIN32
  check();
#else
  // The mount lives in a child's namespace of its own (needs root).
  auto run = test_support::in_private_mount_namespace(check);
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::passed) << "see the checks above";
#endif
}

TEST(CopyStatus, ShowsPercentAndAmounts) {
  EXPECT_EQ(model_setup::copy_status_text("正在迁移已有翻译模型...", 1825361101, 5027783488),
            "正在迁移已有翻译模型... 36% · 1.70/4.68 GiB");
  EXPECT_EQ(model_setup::copy_status_text("正在迁移已有模型下载文件...", 0, 4831838208),
            "正在迁移已有模型下载文件... 0% · 0.00/4.50 GiB");
}

// Messages of a session as a watcher on another thread sees them, each with
// the time it arrived.
struct Watched {
  std::vector<std::string> lines;
  std::vector<std::chrono::steady_clock::time_point> progress_times;
};

// A copy timed in milliseconds: its write-back and the removal of its half
// would otherwise wait behind the writes of every other test on a shared disk.
class ReuseOnMemoryDiskTest : public ReuseTest {
 protected:
  ReuseOnMemoryDiskTest() : ReuseTest(test_support::SandboxDisk::memory) {}
};

// A carry across volumes (the seam makes every rename one) that takes some
// 150 ms a block: its status comes at least every second with its percent,
// and a cancel stops it within a second, its half removed, the source kept.
TEST_F(ReuseOnMemoryDiskTest, CarriedPartAcrossVolumesReportsAndStopsAtACancel) {
  sandbox.set_env("PARLAVO_TEST_RENAME_ACROSS_VOLUMES", "1");
  sandbox.set_env("PARLAVO_TEST_COPY_BLOCK_MS", "150");
  const std::uint64_t size = 40 * 1048576ULL;
  write_size(partial(earlier_download()), size);
  model_setup::SetupSession session;
  std::atomic<bool> done{false};
  bool cancelled = false;
  std::thread carry([&] {
    try {
      model_setup::move_previous_download(session, previous_root());
    } catch (const ai_runtime::DownloadCancelled&) {
      cancelled = true;
    }
    done = true;
  });
  Watched watched;
  const auto started = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> cancel_time;
  while (!done) {
    for (auto& line : drain(session)) {
      if (line.rfind("progress:", 0) == 0) watched.progress_times.push_back(std::chrono::steady_clock::now());
      watched.lines.push_back(line);
    }
    if (!cancel_time && std::chrono::steady_clock::now() - started > std::chrono::milliseconds(2500)) {
      session.request_cancel();
      cancel_time = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto ended = std::chrono::steady_clock::now();
  carry.join();
  ASSERT_TRUE(cancel_time.has_value()) << "the copy ended before the cancel";
  EXPECT_TRUE(cancelled);
  EXPECT_LT(ended - *cancel_time, std::chrono::seconds(1));
  ASSERT_GE(watched.progress_times.size(), 3u);
  EXPECT_EQ(watched.lines[1], "progress:0:正在迁移已有模型下载文件... 0% · 0.00/0.04 GiB");
  bool between = false;
  for (const auto& line : watched.lines) {
    between = between || (line.rfind("progress:", 0) == 0 && line.rfind("progress:0:", 0) != 0 &&
                          line.find(":正在迁移已有模型下载文件... ") != std::string::npos &&
                          line.find("/0.04 GiB") != std::string::npos);
  }
  EXPECT_TRUE(between) << "no status between the start and the cancel";
  for (std::size_t i = 1; i < watched.progress_times.size(); ++i) {
    EXPECT_LT(watched.progress_times[i] - watched.progress_times[i - 1], std::chrono::seconds(1));
  }
  EXPECT_EQ(size_of(partial(earlier_download())), size);
  EXPECT_FALSE(fs::exists(partial(current_download())));
  EXPECT_TRUE(fs::is_empty(current_download().parent_path())) << "the half copy is left";
}

// The earlier store's blob on another volume: the migration's copy shows its
// percent and stops at a cancel, also one asked for right at its start; the
// earlier blob and manifest stay, the current store holds no half blob.
TEST_F(ReuseTest, MigrationCopyAcrossVolumesReportsAndStopsAtACancel) {
  sandbox.set_env("PARLAVO_TEST_RENAME_ACROSS_VOLUMES", "1");
  const std::uint64_t size = 3 * 1048576ULL;
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(size));
  write_size(blob_in(previous_root()), size);
  fs::path ollama = sandbox.base() / "ollama.exe";
  test_support::Sandbox::write_file(ollama, "never run: the cancel comes first");
  for (bool at_start : {true, false}) {
    SCOPED_TRACE(at_start ? "cancel at the start" : "cancel after a block");
    model_setup::SetupSession session;
    if (at_start) session.request_cancel();
    std::atomic<int> blocks{0};
    std::thread canceller;
    EXPECT_THROW(
        {
          // Once the copy has shown its start, the user cancels.
          if (!at_start) {
            sandbox.set_env("PARLAVO_TEST_COPY_BLOCK_MS", "100");
            canceller = std::thread([&] {
              while (blocks == 0) {
                for (auto& line : drain(session)) {
                  if (line.rfind("progress:0:正在迁移已有翻译模型... 0% · 0.00/0.00 GiB", 0) == 0) blocks = 1;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
              }
              session.request_cancel();
            });
          }
          model_setup::migrate_previous_model(session, ollama, previous_root());
        },
        ai_runtime::DownloadCancelled);
    if (canceller.joinable()) canceller.join();
    EXPECT_EQ(size_of(blob_in(previous_root())), size);
    EXPECT_FALSE(fs::exists(blob_in(current_root())));
    for (const auto& entry : fs::directory_iterator(blob_in(current_root()).parent_path())) {
      ADD_FAILURE() << "left in the store: " << entry.path().filename().string();
    }
  }
}

TEST_F(ReuseTest, RepairGivesWayWithoutACompleteBlob) {
  write_size(blob_in(current_root()), MODEL_SIZE + 1);
  model_setup::SetupSession session;
  EXPECT_FALSE(model_setup::repair_current_model(session, "ollama.exe"));
  EXPECT_TRUE(drain(session).empty());
}

struct BlobCase {
  const char* name;
  std::optional<std::uint64_t> size;
  bool directory;
  bool complete;
};

class BlobTest : public ReuseTest, public ::testing::WithParamInterface<BlobCase> {};

TEST_P(BlobTest, CompleteMeansRegularFileOfExactSize) {
  fs::path blob = blob_in(sandbox.base() / "仓库");
  if (GetParam().directory) fs::create_directories(blob);
  write_size(blob, GetParam().size);
  EXPECT_EQ(model_setup::is_complete_blob(blob), GetParam().complete);
}

INSTANTIATE_TEST_SUITE_P(Cases, BlobTest,
                         ::testing::Values(BlobCase{"Exact", MODEL_SIZE, false, true},
                                           BlobCase{"Short", MODEL_SIZE - 1, false, false},
                                           BlobCase{"Long", MODEL_SIZE + 1, false, false},
                                           BlobCase{"Missing", none, false, false},
                                           BlobCase{"Directory", none, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParentCase {
  const char* given;
  const char* expected;
};

class ParentTest : public ::testing::TestWithParam<ParentCase> {};

TEST_P(ParentTest, ParentFromText) {
  EXPECT_EQ(ai_runtime::path_to_utf8(model_setup::parent_from_text(ai_runtime::path_from_utf8(GetParam().given))),
            GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ParentTest,
                         ::testing::Values(ParentCase{"models", "."}, ParentCase{".", "."},
#ifdef _WIN32
                                           ParentCase{"C:\\", "C:\\"}, ParentCase{"D:\\张三\\models", "D:\\张三"}
#else
                                           ParentCase{"/", "/"}, ParentCase{"/home/张三/models", "/home/张三"}
#endif
                                           ));

}  // namespace
