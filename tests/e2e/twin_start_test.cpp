// Two preparations of one model root at once: real tools started while
// another is at work, or while another process holds the root's lock. The
// second waits its turn, says so, can be cancelled while it waits, and then
// takes the cheapest road; the hub serves the model once.
#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/store_locks.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_temporaries.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace e2e_tests {
namespace {

using ::testing::Contains;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr std::uint64_t MODEL_SIZE = 6 * 1024 * 1024;
// A second tool of the same user waits at the user's lock; a holder of the
// root's lock alone (a tool of another user) is waited for at the root's.
const std::string WAIT_LINE = "另一个模型准备程序正在运行，等待其完成后继续...";
const std::string ROOT_WAIT_LINE = "另一个模型准备程序正在使用此模型位置，等待其完成后继续...";
const std::string WAIT_STATUS = "正在等待另一个模型准备程序完成...";
const std::string INSTALLED_LINE = "已检测到翻译模型：qwen3:8b，无需重复下载。";

const std::string& model_bytes() {
  static const std::string bytes = test_support::generate_model_bytes(MODEL_SIZE, 14);
  return bytes;
}

class TwinStartTest : public ToolFixture {
 protected:
  TwinStartTest() : ToolFixture(model_bytes()) {
    sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "5000");
    sandbox.unset_env("OLLAMA_HOST");
    sandbox.unset_env("OLLAMA_MODELS");
    // About three seconds per transfer: a second tool comes while it runs.
    test_support::HubOptions slow;
    slow.bytes_per_second = 2 * 1024 * 1024;
    hub.set_options(slow);
  }

  fs::path holder_ready() const { return sandbox.base() / "holder-ready"; }

  std::future<ToolRun> start_tool() { return start_tool_on(root()); }

  std::future<ToolRun> start_tool_on(const fs::path& model_root, const std::vector<std::string>& wrapper = {}) {
    ai_runtime::ProcessOptions options = tool_options(ollama, model_root);
    if (!wrapper.empty()) {
      options.args.insert(options.args.begin(), path_to_utf8(options.program));
      options.args.insert(options.args.begin(), wrapper.begin() + 1, wrapper.end());
      options.program = wrapper.front();
    }
    return std::async(std::launch::async, [options] { return run_tool(options); });
  }

  // Another process that holds the root's preparation lock and does nothing.
  ai_runtime::ChildProcess start_holder() {
    fs::create_directories(ai_runtime::store_work_dir(root()));
    ai_runtime::ProcessOptions options;
    options.program = test_support::caller_exe();
    options.args = {"hold", path_to_utf8(ai_runtime::preparation_lock_path(root())), path_to_utf8(holder_ready())};
    options.die_with_parent = true;
    ai_runtime::ChildProcess holder = ai_runtime::start_process(options);
    EXPECT_TRUE(wait_until([&] { return fs::exists(holder_ready()); }, 20s)) << "the holder took the lock";
    return holder;
  }

  static bool wait_until(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms))
      if (ready()) return true;
    return false;
  }

  // Every file under the model root and the download directory, with its bytes.
  std::map<std::string, std::string> store_files() const {
    std::map<std::string, std::string> files;
    for (const fs::path& top : {root(), downloads()}) {
      if (!fs::exists(top)) continue;
      for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file()) files[path_to_utf8(entry.path())] = test_support::Sandbox::read_file(entry.path());
    }
    return files;
  }

  void expect_exact_store() {
    fs::path blob = ai_runtime::model_blob_path();
    EXPECT_EQ(ai_runtime::sha256_file(blob), ai_runtime::sha256_hex(model_bytes()));
    EXPECT_TRUE(fs::exists(ai_runtime::model_manifest_path()));
    std::vector<std::string> blobs;
    for (const auto& entry : fs::directory_iterator(blob.parent_path())) blobs.push_back(path_to_utf8(entry.path()));
    EXPECT_EQ(blobs.size(), 2u) << "the model and the config blob, nothing else";
    for (const auto& [path, bytes] : store_files())
      EXPECT_FALSE(ai_runtime::_is_own_temporary_name(ai_runtime::path_from_utf8(path).filename())) << path;
    EXPECT_FALSE(fs::exists(part_file()));
  }
};

TEST_F(TwinStartTest, TwoToolsOnOneRootBothEndReadyWithOneTransfer) {
  sandbox.set_env("OLLAMA_MODELS", path_to_utf8(root()));  // for the paths this test computes
  std::future<ToolRun> first = start_tool();
  ASSERT_TRUE(wait_until([&] { return ai_runtime::file_size_if_regular(part_file()).value_or(0) > 0; }, 60s))
      << "the first tool is downloading";
  std::future<ToolRun> second = start_tool();
  ToolRun a = first.get();
  ToolRun b = second.get();
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(b.status, 0) << b.output;

  auto requests = hub.requests();
  ASSERT_EQ(requests.size(), 1u) << "one transfer for two tools";
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-" + std::to_string(MODEL_SIZE - 1)) << "from byte 0";
  EXPECT_THAT(a.lines, Not(Contains(WAIT_LINE)));
  EXPECT_THAT(b.lines, Contains(WAIT_LINE));
  EXPECT_THAT(b.lines, Contains(WAIT_STATUS));
  EXPECT_THAT(b.lines, Contains(INSTALLED_LINE)) << "after the first, the cheapest road";
  EXPECT_THAT(b.lines, Not(Contains("已检测到安装器专用 Ollama 服务。"))) << "the first's server is gone by then";
  EXPECT_EQ(serve_pids().size(), 2u) << "each tool started and stopped a server of its own";
  expect_exact_store();
}

// The server's port is one for the machine: a tool on another root that found
// the first one's server answering took it for its own (a server of another
// store), and failed when the first one stopped it.
TEST_F(TwinStartTest, ATwinOnAnotherRootWaitsAndUsesAServerOfItsOwn) {
  const fs::path other_root = sandbox.base() / "另一个" / "models";
  std::future<ToolRun> first = start_tool();
  ASSERT_TRUE(wait_until([&] { return ai_runtime::file_size_if_regular(part_file()).value_or(0) > 0; }, 60s))
      << "the first tool is downloading";
  std::future<ToolRun> second = start_tool_on(other_root);
  ToolRun a = first.get();
  ToolRun b = second.get();
  EXPECT_EQ(a.status, 0) << a.output;
  EXPECT_EQ(b.status, 0) << b.output;
  EXPECT_THAT(b.lines, Contains(WAIT_LINE));
  EXPECT_THAT(b.lines, Not(Contains("已检测到安装器专用 Ollama 服务。"))) << "not the first one's server";
  EXPECT_EQ(serve_pids().size(), 2u);
  for (const fs::path& store : {root(), other_root}) {
    sandbox.set_env("OLLAMA_MODELS", path_to_utf8(store));
    EXPECT_EQ(ai_runtime::sha256_file(ai_runtime::model_blob_path()), ai_runtime::sha256_hex(model_bytes()));
    EXPECT_TRUE(fs::exists(ai_runtime::model_manifest_path())) << path_to_utf8(store);
  }
}

// An installed model on a store that cannot be written (a read-only volume):
// the root's lock file cannot be created there, nor opened for writing, and
// that made a ready store fail. The lock file is opened for reading when it
// exists, and a store without one is one no preparation can change.
TEST_F(TwinStartTest, AnInstalledModelOnAReadOnlyStoreIsReady) {
#ifdef _WIN32
  GTEST_SKIP() << "a read-only mount needs a mount namespace of the Linux build";
#else
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) GTEST_SKIP() << "needs root and unshare for the mount";
  ToolRun installed = start_tool().get();
  ASSERT_EQ(installed.status, 0) << installed.output;
  const std::string store = path_to_utf8(root());
  // The store bound read-only over itself, in a mount namespace of the tool's own.
  const std::vector<std::string> read_only = {"/usr/bin/unshare",
                                              "-m",
                                              "sh",
                                              "-c",
                                              "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && "
                                              "exec \"$@\"",
                                              store};
  for (bool without_work_dir : {false, true}) {
    if (without_work_dir) fs::remove_all(ai_runtime::store_work_dir(root()));  // a store of an earlier version
    ToolRun run = start_tool_on(root(), read_only).get();
    // No private namespace here (unshare:, in a chroot whose root is no
    // mount point) or no read-only bind mount (mount:).
    if (run.output.find("mount:") != std::string::npos || run.output.find("unshare:") != std::string::npos)
      GTEST_SKIP() << run.output;
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_THAT(run.lines, Contains(INSTALLED_LINE)) << run.output;
  }
  EXPECT_FALSE(fs::exists(ai_runtime::store_work_dir(root())));
#endif
}

TEST_F(TwinStartTest, CancelledWhileWaitingEndsCancelledWithNothingTouched) {
  ai_runtime::ChildProcess holder = start_holder();
  auto before = store_files();
  sandbox.set_env("PARLAVO_TEST_CANCEL_FILE", path_to_utf8(cancel_file()));
  test_support::Sandbox::write_file(cancel_file(), "1");
  ToolRun run = start_tool().get();
  EXPECT_EQ(run.status, 1) << run.output;
  EXPECT_THAT(run.lines, Contains(ROOT_WAIT_LINE));
  EXPECT_THAT(run.lines, Contains("模型准备已取消；主程序不受影响，可稍后在软件内继续。"));
  EXPECT_EQ(run.lines.back(), "模型准备已取消") << run.output;
  EXPECT_TRUE(serve_pids().empty()) << "no server started";
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(store_files(), before) << "nothing touched";
  EXPECT_FALSE(fs::exists(ai_runtime::model_root_marker())) << "not even the root's record";
  EXPECT_TRUE(holder.running());
  holder.kill();
  holder.wait(10s);
}

// SIGKILL on Linux, TerminateProcess on Windows: the tool that waits for the
// killed holder goes on at once.
TEST_F(TwinStartTest, AKilledHolderDoesNotBlockTheTool) {
  ai_runtime::ChildProcess holder = start_holder();
  std::future<ToolRun> tool = start_tool();
  EXPECT_EQ(tool.wait_for(3s), std::future_status::timeout) << "the tool waits for the holder";
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(ai_runtime::model_root_marker())) << "the root is recorded only once it is ours";
  holder.kill();
  holder.wait(10s);
  ToolRun run = tool.get();
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_THAT(run.lines, Contains(ROOT_WAIT_LINE));
  EXPECT_THAT(run.lines, Contains("正在从国内魔搭下载 qwen3:8b，首次约 5GB。"));
  sandbox.set_env("OLLAMA_MODELS", path_to_utf8(root()));
  expect_exact_store();
}

}  // namespace
}  // namespace e2e_tests
