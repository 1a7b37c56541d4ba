// The real model_setup program, run without a window against the stand-in
// hub (in this process) and the stand-in Ollama runtime: every road, every
// outcome with its lines and exit status, cancellation and resumption.
#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/scoped_handle.h"
#include "runtime/platform/sha256.h"
#include "runtime/store_layout.h"
#include "tests/e2e/tool_fixture.h"
#include "tests/support/http_test_server.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"
#include "tests/support/undeletable_file.h"

#ifdef _WIN32
#include <windows.h>

#include "tests/support/file_holder.h"
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace e2e_tests {
namespace {

using ::testing::Contains;
using ::testing::Not;

// Larger than one download piece, so that a stalled body leaves a .part.
constexpr std::uint64_t MODEL_SIZE = 6 * 1024 * 1024;
constexpr std::uint64_t PIECE = ai_runtime::DOWNLOAD_CHUNK_SIZE;

const std::string& model_bytes() {
  static const std::string bytes = test_support::generate_model_bytes(MODEL_SIZE, 11);
  return bytes;
}

fs::path tool() { return test_support::tool_exe(); }

// True when `expected` appear in `lines` in this order (others may lie between).
::testing::AssertionResult in_order(const ToolRun& run, const std::vector<std::string>& expected) {
  std::size_t next = 0;
  for (const auto& line : run.lines)
    if (next < expected.size() && line == expected[next]) ++next;
  if (next == expected.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "missing from here: \"" << expected[next] << "\"\nin output:\n" << run.output;
}

class EndToEndTest : public ToolFixture {
 protected:
  EndToEndTest() : ToolFixture(model_bytes()) {
    // The caller's values must be replaced by the tool, never used.
    sandbox.set_env("OLLAMA_HOST", "127.0.0.1:1");
    sandbox.set_env("OLLAMA_MODELS", path_to_utf8(sandbox.base() / "不是这里"));
  }
  ~EndToEndTest() override {
    if (own_server) own_server->stop();
  }

  static std::string sha256() { return ai_runtime::sha256_hex(model_bytes()); }
  fs::path previous_root() const { return sandbox.base() / "旧安装" / "models"; }
  static fs::path blob_in(const fs::path& store) { return ai_runtime::store_blob_path(store, sha256()); }
  static fs::path manifest_in(const fs::path& store) { return ai_runtime::store_manifest_path(store); }

  ToolRun run(std::vector<std::string> extra = {}, std::optional<fs::path> executable = std::nullopt) {
    ai_runtime::ProcessOptions options = tool_options(executable.value_or(ollama), root());
    options.args.insert(options.args.end(), extra.begin(), extra.end());
    return run_tool(std::move(options));
  }

  // The pid of the last `serve` the stand-in recorded, once there is one.
  std::optional<long> last_serve_pid() const {
    std::vector<long> pids = serve_pids();
    if (pids.empty()) return std::nullopt;
    return pids.back();
  }

  // Starts a watcher that asks the running tool to stop once `ready` holds:
  // Ctrl+C on Linux when `interrupt` (SIGINT to the parent of the serve
  // process, which is the tool), else the cancellation file of test builds.
  std::jthread cancel_when(std::function<bool()> ready, bool interrupt) {
    return std::jthread([this, ready = std::move(ready), interrupt] {
      for (int i = 0; i < 6000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
#ifndef _WIN32
      if (interrupt) {
        auto pid = last_serve_pid();
        if (pid) kill(static_cast<pid_t>(parent_of(*pid)), SIGINT);
        return;
      }
#else
      (void)interrupt;
#endif
      test_support::Sandbox::write_file(cancel_file(), "1");
    });
  }

  // The hub's first reply stops a little past the first piece and then holds
  // still far longer than the test; the watcher asks the tool to stop once
  // that piece is in the partial file.
  std::jthread cancel_after_the_first_piece_stalls(bool interrupt) {
    test_support::HubOptions stall;
    stall.fault = test_support::HubFault::stall_body;
    stall.cut_bytes = PIECE + 4096;
    stall.stall_ms = 120000;
    stall.fault_requests = 1;
    hub.set_options(stall);
    return cancel_when([this] { return ai_runtime::file_size_if_regular(part_file()).value_or(0) >= PIECE; },
                       interrupt);
  }

#ifndef _WIN32
  static long parent_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = text.rfind(')');
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    return ppid;
  }
#endif

  // True once the process has ended (within a few seconds: an ended child is
  // reaped or released a moment after its parent has gone).
  static bool process_gone(long pid) {
#ifdef _WIN32
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return true;
    bool ended = WaitForSingleObject(process, 5000) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
#else
    for (int i = 0; i < 500; ++i) {
      if (kill(static_cast<pid_t>(pid), 0) != 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
#endif
  }

  ai_runtime::Environment server_environment() const {
    auto env = ai_runtime::env_snapshot();
    env["OLLAMA_HOST"] = "127.0.0.1:" + std::to_string(port);
    env["OLLAMA_MODELS"] = path_to_utf8(root());
    return env;
  }

  std::optional<test_support::StandinServer> own_server;
};

const std::vector<std::string> READY_END = {"正在验证翻译模型可用性...", "翻译模型已准备完成。", "翻译模型已准备完成"};

TEST_F(EndToEndTest, FirstInstallationDownloadsThenTheNextRunFindsTheModel) {
  ToolRun first = run();
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(in_order(first, {"正在检查本地环境...", "正在启动本地 AI 服务...",
                               "正在从国内魔搭下载 qwen3:8b，首次约 5GB。", "模型下载完成，正在注册到 Ollama...",
                               "正在验证翻译模型可用性...", "翻译模型已准备完成。", "翻译模型已准备完成"}));
  EXPECT_THAT(first.output, ::testing::HasSubstr("模型存放位置："));
  EXPECT_TRUE(ai_runtime::is_regular_file(blob_in(root())));
  EXPECT_TRUE(ai_runtime::is_regular_file(manifest_in(root())));
  auto requests = hub.requests().size();

  ToolRun second = run();
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(in_order(second, {"已检测到翻译模型：qwen3:8b，无需重复下载。", "翻译模型已准备完成。"}));
  EXPECT_THAT(second.lines, Not(Contains("正在从国内魔搭下载 qwen3:8b，首次约 5GB。")));
  EXPECT_EQ(hub.requests().size(), requests) << "nothing downloaded again";
  auto pid = last_serve_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid)) << "the server the tool started is stopped";
}

TEST_F(EndToEndTest, EarlierInstallationsModelIsMigrated) {
  test_support::Sandbox::write_file(blob_in(previous_root()), model_bytes());
  test_support::Sandbox::write_file(manifest_in(previous_root()), "{}");
  ToolRun result = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(in_order(result, {"正在迁移已有翻译模型...", "检测到旧模型位置：" + path_to_utf8(previous_root()),
                                "已复用并迁移翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
  EXPECT_FALSE(fs::exists(blob_in(previous_root())));
  EXPECT_FALSE(fs::exists(manifest_in(previous_root())));
  EXPECT_TRUE(ai_runtime::is_regular_file(blob_in(root())));
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(EndToEndTest, LostRegistrationIsRepaired) {
  test_support::Sandbox::write_file(blob_in(root()), model_bytes());
  ToolRun result = run();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(
      in_order(result, {"正在修复本地模型注册信息...", "检测到完整模型文件，正在修复 Ollama 清单，无需重新下载。",
                        "已修复翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
  EXPECT_TRUE(ai_runtime::is_regular_file(manifest_in(root())));
  EXPECT_TRUE(hub.requests().empty());
}

// The same store named through a link on Linux, in other letter case on Windows.
fs::path other_spelling(const fs::path& store, const fs::path& scratch) {
#ifdef _WIN32
  (void)scratch;
  return ai_runtime::path_from_utf8(ai_runtime::ascii_upper(path_to_utf8(store)));
#else
  fs::create_directories(store);
  fs::create_directories(scratch);
  fs::create_directory_symlink(store, scratch / "链接");
  return scratch / "链接";
#endif
}

TEST_F(EndToEndTest, EarlierRootThatIsTheCurrentOneIsRepairedNotMigrated) {
  test_support::Sandbox::write_file(blob_in(root()), model_bytes());
  fs::path spelled = other_spelling(root(), sandbox.base() / "别名");
  ToolRun result = run({"--previous-root=" + path_to_utf8(spelled)});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(in_order(result, {"已修复翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
  EXPECT_THAT(result.output, Not(::testing::HasSubstr("检测到旧模型位置")));
  EXPECT_TRUE(ai_runtime::is_regular_file(blob_in(root())));
}

TEST_F(EndToEndTest, EarlierPartialDownloadIsCarriedOverAndResumed) {
  const std::uint64_t held = 1024 * 1024;
  fs::path earlier_part =
      ai_runtime::partial_path_of(ai_runtime::_download_directory(previous_root()) / ai_runtime::MODEL_FILE_NAME);
  test_support::Sandbox::write_file(earlier_part, model_bytes().substr(0, held));
  ToolRun result = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(in_order(result, {"正在迁移已有模型下载文件：" + path_to_utf8(earlier_part),
                                "正在从国内魔搭下载 qwen3:8b，首次约 5GB。", "翻译模型已准备完成。"}));
  EXPECT_FALSE(fs::exists(earlier_part));
  auto requests = hub.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().header("Range"), "bytes=" + std::to_string(held) + "-" + std::to_string(MODEL_SIZE - 1));
}

// A directory where the store's blob belongs stops every road at the same
// wall: the run ends with the failure that names it, at once, instead of
// giving up the migration and downloading a model that could not be placed
// either; the earlier blob stays. A run without the earlier root alike.
TEST_F(EndToEndTest, DirectoryInTheWayOfTheBlobFailsWithoutADownload) {
  test_support::Sandbox::write_file(blob_in(previous_root()), model_bytes());
  test_support::Sandbox::write_file(blob_in(root()) / "别的", "x");
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ToolRun result = attempt == 1 ? run({"--previous-root", path_to_utf8(previous_root())}) : run();
    EXPECT_EQ(result.status, 2) << result.output;
    std::string failure;
    for (const auto& line : result.lines)
      if (line.rfind("模型准备失败：", 0) == 0) failure = line;
    EXPECT_THAT(failure, ::testing::StartsWith("模型准备失败：无法")) << result.output;
    EXPECT_THAT(failure, ::testing::HasSubstr(path_to_utf8(blob_in(root())) + "（")) << result.output;
    EXPECT_THAT(result.output, Not(::testing::HasSubstr("正在从国内魔搭下载"))) << "run " << attempt;
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(test_support::Sandbox::read_file(blob_in(previous_root())), model_bytes());
  EXPECT_TRUE(fs::exists(blob_in(root()) / "别的"));
}

// ---- One file under two names, and earlier files that will not move ---------

#ifndef _WIN32
const std::string KEPT_PREFIX = "原模型文件无法删除，已保留，可稍后手动删除：";

// The tool run as root in a mount namespace of its own, after `mounts` (a
// shell text that may use "$1" and "$2") has set it up; none when this
// machine offers no such namespace.
std::optional<ToolRun> run_in_mount_namespace(const std::vector<std::string>& tool_args, const std::string& mounts,
                                              const fs::path& first, const fs::path& second) {
  if (::geteuid() != 0 || !fs::exists("/usr/bin/unshare")) return std::nullopt;
  ai_runtime::ProcessOptions options;
  options.program = "/usr/bin/unshare";
  options.args = {"-m",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  mounts + " && shift 2 && exec \"$@\"",
                  "sh",
                  path_to_utf8(first),
                  path_to_utf8(second),
                  path_to_utf8(tool())};
  options.args.insert(options.args.end(), tool_args.begin(), tool_args.end());
  ToolRun run = run_tool(std::move(options));
  if (run.status != 0 && run.output.find("unshare:") != std::string::npos) return std::nullopt;
  return run;
}

// The case: the current store holds the blob without its manifest and
// the earlier root names that same store through a bind mount of its parent.
// Migrating would delete "the source", which is the store's only copy.
TEST_F(EndToEndTest, EarlierRootThroughABindMountIsTheCurrentStore) {
  test_support::Sandbox::write_file(blob_in(root()), model_bytes());
  fs::path mounted = sandbox.base() / "挂载";
  fs::create_directories(mounted);
  auto result = run_in_mount_namespace({path_to_utf8(ollama), "--model-root", path_to_utf8(root()), "--no-window",
                                        "--previous-root", path_to_utf8(mounted / root().filename())},
                                       "mount --bind \"$1\" \"$2\"", root().parent_path(), mounted);
  if (!result) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
  EXPECT_EQ(result->status, 0) << result->output;
  EXPECT_TRUE(in_order(*result, {"已修复翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
  EXPECT_THAT(result->output, Not(::testing::HasSubstr("检测到旧模型位置")));
  EXPECT_EQ(ai_runtime::file_size_if_regular(blob_in(root())), MODEL_SIZE);
  EXPECT_TRUE(hub.requests().empty());
}

// An earlier root on a read-only mount: the blob is copied in and left, the
// earlier manifest too, and both runs end ready.
TEST_F(EndToEndTest, EarlierRootOnAReadOnlyMountIsCopiedFromAndLeft) {
  test_support::Sandbox::write_file(blob_in(previous_root()), model_bytes());
  test_support::Sandbox::write_file(manifest_in(previous_root()), "{}");
  const std::vector<std::string> args = {path_to_utf8(ollama), "--model-root",    path_to_utf8(root()),
                                         "--no-window",        "--previous-root", path_to_utf8(previous_root())};
  const std::string read_only = "mount --bind \"$1\" \"$2\" && mount -o remount,bind,ro \"$1\" \"$2\"";
  for (int attempt = 1; attempt <= 2; ++attempt) {
    auto result = run_in_mount_namespace(args, read_only, previous_root().parent_path(), previous_root().parent_path());
    if (!result) GTEST_SKIP() << "needs root and a private mount namespace (unshare -m)";
    EXPECT_EQ(result->status, 0) << "run " << attempt << "\n" << result->output;
    if (attempt == 1) {
      EXPECT_TRUE(in_order(*result, {"检测到旧模型位置：" + path_to_utf8(previous_root()),
                                     KEPT_PREFIX + path_to_utf8(blob_in(previous_root())),
                                     "旧的模型清单无法删除，已保留：" + path_to_utf8(manifest_in(previous_root())),
                                     "已复用并迁移翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
    } else {
      EXPECT_TRUE(in_order(*result, {"已检测到翻译模型：qwen3:8b，无需重复下载。", "翻译模型已准备完成。"}));
    }
  }
  EXPECT_EQ(test_support::Sandbox::read_file(blob_in(root())), model_bytes());
  EXPECT_TRUE(fs::exists(blob_in(previous_root())));
  EXPECT_TRUE(hub.requests().empty());
}

#endif

// A directory link, made the way each system offers it: a symbolic link on
// Linux; under Wine, whose CreateSymbolicLinkW makes nothing, a Unix link made
// by ln; on Windows a junction.
bool link_directory(const fs::path& target, const fs::path& link) {
#ifndef _WIN32
  fs::create_directory_symlink(target, link);
#else
  using UnixName = char*(CDECL*)(const wchar_t*);
  auto unix_name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  ai_runtime::ProcessOptions options;
  if (unix_name != nullptr) {
    char* unix_target = unix_name(target.c_str());
    char* unix_link = unix_name(link.c_str());
    if (unix_target == nullptr || unix_link == nullptr) return false;
    options.program = "Z:\\bin\\ln";
    options.args = {"-s", unix_target, unix_link};
    HeapFree(GetProcessHeap(), 0, unix_target);
    HeapFree(GetProcessHeap(), 0, unix_link);
  } else {
    options.program = "C:\\Windows\\System32\\cmd.exe";
    options.args = {"/c", "mklink", "/J", path_to_utf8(link), path_to_utf8(target)};
  }
  try {
    // Wine does not always see a Unix child end: the link itself is awaited.
    ai_runtime::ChildProcess child = ai_runtime::start_process(options);
    std::error_code ec;
    for (int i = 0; i < 1000 && !fs::exists(link, ec); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (child.running()) child.kill();
  } catch (const std::exception&) {
    return false;
  }
#endif
  std::error_code ec;
  return fs::is_directory(link, ec) && ai_runtime::same_file(link, target);
}

// An earlier `manifests` that links to the current one: deleting "the earlier
// manifest" would delete the one just written.
TEST_F(EndToEndTest, EarlierManifestsLinkedToTheCurrentOnesKeepTheNewManifest) {
  test_support::Sandbox::write_file(blob_in(previous_root()), model_bytes());
  fs::create_directories(ai_runtime::store_manifests_dir(root()));
  fs::create_directories(previous_root());
  if (!link_directory(ai_runtime::store_manifests_dir(root()), ai_runtime::store_manifests_dir(previous_root())))
    GTEST_SKIP() << "no directory link here";
  ToolRun first = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(in_order(first, {"已复用并迁移翻译模型：qwen3:8b。", "翻译模型已准备完成。"}));
  EXPECT_TRUE(ai_runtime::is_regular_file(manifest_in(root())));
  ToolRun second = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_TRUE(in_order(second, {"已检测到翻译模型：qwen3:8b，无需重复下载。", "翻译模型已准备完成。"}))
      << second.output;
}
// An earlier blob that cannot be moved or deleted never fails a run: it is
// copied and left, or, when not even a copy can be made, the road is not
// taken and the model is downloaded. Both runs end ready.
struct StuckBlobCase {
  const char* name;
  enum class Stuck { Undeletable, HeldReadable, HeldUnreadable } stuck;
  bool current_blob;           // the current store already holds the blob, without manifest
  const char* first_run_line;  // a line of the first run, before the path of the earlier blob
};

class StuckBlobTest : public EndToEndTest, public ::testing::WithParamInterface<StuckBlobCase> {};

TEST_P(StuckBlobTest, BothRunsEndReady) {
  const StuckBlobCase& c = GetParam();
  fs::path earlier_blob = blob_in(previous_root());
  test_support::Sandbox::write_file(earlier_blob, model_bytes());
  test_support::Sandbox::write_file(manifest_in(previous_root()), "{}");
  if (c.current_blob) test_support::Sandbox::write_file(blob_in(root()), model_bytes());
  std::optional<test_support::UndeletableFile> undeletable;
#ifdef _WIN32
  std::optional<test_support::FileHolder> holder;
#endif
  switch (c.stuck) {
    case StuckBlobCase::Stuck::Undeletable:
      undeletable.emplace(earlier_blob);
      if (!undeletable->applied()) GTEST_SKIP() << "cannot make a file undeletable here (needs root on Linux)";
      break;
    case StuckBlobCase::Stuck::HeldReadable:
    case StuckBlobCase::Stuck::HeldUnreadable:
#ifdef _WIN32
      holder.emplace(earlier_blob,
                     c.stuck == StuckBlobCase::Stuck::HeldReadable ? test_support::FileHolder::Share::Read
                                                                   : test_support::FileHolder::Share::None,
                     std::chrono::minutes(2));
      break;
#else
      GTEST_SKIP() << "files held by another process block nothing on Linux";
#endif
  }
  ToolRun first = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_THAT(first.output, ::testing::HasSubstr(c.first_run_line));
  ToolRun second = run({"--previous-root", path_to_utf8(previous_root())});
  EXPECT_EQ(second.status, 0) << second.output;
  EXPECT_TRUE(in_order(second, {"已检测到翻译模型：qwen3:8b，无需重复下载。", "翻译模型已准备完成。"}))
      << second.output;
  EXPECT_EQ(test_support::Sandbox::read_file(blob_in(root())), model_bytes());
  EXPECT_TRUE(fs::exists(earlier_blob));
}

INSTANTIATE_TEST_SUITE_P(Cases, StuckBlobTest,
                         ::testing::Values(StuckBlobCase{"UndeletableBesideACompleteBlob",
                                                         StuckBlobCase::Stuck::Undeletable, true,
                                                         "原模型文件无法删除，已保留，可稍后手动删除："},
#ifndef _WIN32
                                           // Immutable: no rename, no delete, only a copy.
                                           StuckBlobCase{"Undeletable", StuckBlobCase::Stuck::Undeletable, false,
                                                         "模型文件无法移动，改为复制到 Ollama 模型库..."},
#endif
                                           StuckBlobCase{"HeldByARunningOllama", StuckBlobCase::Stuck::HeldReadable,
                                                         false, "原模型文件无法删除，已保留，可稍后手动删除："},
                                           StuckBlobCase{"HeldWithoutAnySharing", StuckBlobCase::Stuck::HeldUnreadable,
                                                         false, "旧位置的翻译模型无法迁移，改为修复或重新下载："}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EndToEndTest, MissingExecutableFails) {
  ToolRun result = run({}, sandbox.base() / "程序 文件" / "缺失" / "ollama.exe");
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_TRUE(in_order(result, {"模型准备失败：主程序内缺少 Ollama 运行库。",
                                "主程序已经安装完成，可稍后在软件内重试模型准备。", "模型准备失败，主程序仍可使用"}));
  EXPECT_THAT(result.lines, Not(Contains("正在启动本地 AI 服务...")));
  EXPECT_FALSE(last_serve_pid());
}

TEST_F(EndToEndTest, AnAnsweringServerIsUsedAndLeftRunning) {
  own_server.emplace(ollama, server_environment());
  ToolRun result = run();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_TRUE(in_order(result, {"已检测到安装器专用 Ollama 服务。", "正在从国内魔搭下载 qwen3:8b，首次约 5GB。",
                                "翻译模型已准备完成。"}));
  EXPECT_THAT(result.lines, Not(Contains("正在启动本地 AI 服务...")));
  EXPECT_TRUE(own_server->process().running()) << "a server the tool did not start is never stopped";
}

TEST_F(EndToEndTest, ServerThatNeverAnswersTimesOut) {
  // Accepts every connection and never answers: each probe runs into its
  // own time-out. The tool's 60 pauses of a "second" are also the stand-in's
  // time to start and record itself: 3 s, ample on a loaded machine.
  sandbox.set_env("OLLAMA_STANDIN_HOLD", "1");
  sandbox.set_env("PARLAVO_TEST_SECOND_MS", "50");
  sandbox.set_env("PARLAVO_TEST_PROBE_TIMEOUT_MS", "30");
  ToolRun result = run();
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_TRUE(in_order(result, {"正在启动本地 AI 服务...", "模型准备失败：本地 AI 服务启动超时。",
                                "主程序已经安装完成，可稍后在软件内重试模型准备。", "模型准备失败，主程序仍可使用"}));
  auto pid = last_serve_pid();
  ASSERT_TRUE(pid);
  EXPECT_TRUE(process_gone(*pid));
}

struct CancelCase {
  const char* name;
  bool interrupt;  // Ctrl+C (Linux only), else the cancellation file
};

class CancelTest : public EndToEndTest, public ::testing::WithParamInterface<CancelCase> {
 protected:
  void SetUp() override {
#ifdef _WIN32
    if (GetParam().interrupt) GTEST_SKIP() << "Ctrl+C cannot be sent to a child under Wine";
#endif
    sandbox.set_env("PARLAVO_TEST_CANCEL_FILE", path_to_utf8(cancel_file()));
  }

  struct StoppedRun {
    ToolRun run;
    long long ms;  // from the request to stop to the tool's end
  };

  // A run whose first request the hub answers with `stall`'s fault and then
  // silence far longer than the test, so that only the cancellation can end
  // the wait; the tool is asked to stop half a second after that request, time
  // for what the hub sends before its silence to arrive.
  StoppedRun run_stopped_in_stall(test_support::HubOptions stall) {
    stall.stall_ms = 120000;
    stall.fault_requests = 1;
    hub.set_options(stall);
    sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "60000");
    std::chrono::steady_clock::time_point asked{};
    auto watcher = cancel_when(
        [&] {
          if (hub.requests().empty()) return false;
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          asked = std::chrono::steady_clock::now();
          return true;
        },
        GetParam().interrupt);
    ToolRun run = this->run();
    auto ended = std::chrono::steady_clock::now();
    watcher.join();
    return {std::move(run), std::chrono::duration_cast<std::chrono::milliseconds>(ended - asked).count()};
  }
};

TEST_P(CancelTest, DuringTheServerWait) {
  // Answers, but never with JSON: the wait goes on until the cancellation.
  sandbox.set_env("OLLAMA_STANDIN_TAGS_REPLY", "not-json");
  sandbox.set_env("PARLAVO_TEST_SECOND_MS", "100");
  auto watcher = cancel_when([this] { return last_serve_pid().has_value(); }, GetParam().interrupt);
  ToolRun result = run();
  watcher.join();
  EXPECT_EQ(result.status, 1) << result.output;
  // The stopping status is shown at once and stays: what the worker put
  // before it, handled at the next tick, does not replace it; the outcome's
  // status comes last.
  EXPECT_TRUE(in_order(
      result, {"正在停止模型准备...", "模型准备已取消；主程序不受影响，可稍后在软件内继续。", "模型准备已取消"}));
  auto stopping = std::find(result.lines.begin(), result.lines.end(), "正在停止模型准备...");
  EXPECT_EQ(std::find(stopping, result.lines.end(), "正在启动本地 AI 服务..."), result.lines.end()) << result.output;
  ASSERT_TRUE(last_serve_pid());
  EXPECT_TRUE(process_gone(*last_serve_pid())) << "the started server is stopped";
}

TEST_P(CancelTest, DuringTheDownloadKeepsThePartForTheNextRun) {
  sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "1500");
  auto watcher = cancel_after_the_first_piece_stalls(GetParam().interrupt);
  ToolRun first = run();
  watcher.join();
  EXPECT_EQ(first.status, 1) << first.output;
  EXPECT_THAT(first.lines, Contains("正在停止模型准备..."));
  EXPECT_TRUE(in_order(first, {"正在从国内魔搭下载 qwen3:8b，首次约 5GB。",
                               "模型准备已取消；主程序不受影响，可稍后在软件内继续。", "模型准备已取消"}));
  auto held = ai_runtime::file_size_if_regular(part_file());
  ASSERT_TRUE(held) << "the partial download stays";
  EXPECT_GE(*held, PIECE);

  ai_runtime::remove_file_if_exists(cancel_file());
  hub.set_options({});
  auto before = hub.requests().size();
  ToolRun second = run();
  EXPECT_EQ(second.status, 0) << second.output;
  auto requests = hub.requests();
  ASSERT_GT(requests.size(), before);
  EXPECT_EQ(requests[before].header("Range"), "bytes=" + std::to_string(*held) + "-" + std::to_string(MODEL_SIZE - 1));
  EXPECT_TRUE(in_order(second, {"正在从国内魔搭下载 qwen3:8b，首次约 5GB。", "翻译模型已准备完成。"}));
}

TEST_P(CancelTest, InTheMiddleOfAPieceEndsTheToolWithinTwoSeconds) {
  // Half a piece, then silence.
  test_support::HubOptions stall;
  stall.fault = test_support::HubFault::stall_body;
  stall.cut_bytes = PIECE / 2 + 1234;
  StoppedRun stopped = run_stopped_in_stall(stall);
  EXPECT_EQ(stopped.run.status, 1) << stopped.run.output;
  EXPECT_LT(stopped.ms, 2000) << "the tool ended " << stopped.ms << " ms after the cancellation";
  std::printf("tool ended %lld ms after the cancellation\n", stopped.ms);
  EXPECT_EQ(ai_runtime::file_size_if_regular(part_file()), stall.cut_bytes) << "every byte received is kept";
}

TEST_P(CancelTest, WhileTheHubHoldsItsHeadersBackEndsTheToolWithinTwoSeconds) {
  // The request is taken and nothing comes back.
  test_support::HubOptions stall;
  stall.fault = test_support::HubFault::stall_headers;
  StoppedRun stopped = run_stopped_in_stall(stall);
  EXPECT_EQ(stopped.run.status, 1) << stopped.run.output;
  EXPECT_LT(stopped.ms, 2000) << "the tool ended " << stopped.ms << " ms after the cancellation";
}

INSTANTIATE_TEST_SUITE_P(Ways, CancelTest,
                         ::testing::Values(CancelCase{"CtrlC", true}, CancelCase{"CancelFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* text;
};

class CommandLineTest : public EndToEndTest, public ::testing::WithParamInterface<CommandLineCase> {};

TEST_P(CommandLineTest, EndsBeforeAnyPreparation) {
  ai_runtime::ProcessOptions options;
  options.program = tool();
  options.args = GetParam().args;
  ToolRun result = run_tool(options);
  EXPECT_EQ(result.status, GetParam().status) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr(GetParam().text));
  EXPECT_THAT(result.output, Not(::testing::HasSubstr("正在检查本地环境...")));
  EXPECT_FALSE(fs::exists(root()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CommandLineTest,
    ::testing::Values(CommandLineCase{"Help", {"--help"}, 0, "--previous-root"},
                      CommandLineCase{"NoModelRoot", {"ollama.exe"}, 2, "错误：缺少必需的参数：--model-root"},
                      CommandLineCase{"HelpWithValue", {"--help=x"}, 2, "错误：选项 --help 不接受值"}),
    [](const auto& info) { return std::string(info.param.name); });

#ifdef _WIN32
// A Windows file name may hold an unpaired surrogate: converted to UTF-8 it
// would become U+FFFD, another directory than the one asked for. The tool is
// started by hand, since the process layer speaks UTF-8, which cannot carry it.
TEST_F(EndToEndTest, AModelRootWithAnUnpairedSurrogateIsRefusedBeforeAnythingIsWritten) {
  const std::wstring bad = (sandbox.base() / "store").native() + L"\\\xD800models";
  std::wstring line =
      L"\"" + tool().native() + L"\" \"" + ollama.native() + L"\" --model-root \"" + bad + L"\" --no-window";
  const fs::path errors = sandbox.base() / "stderr.txt";
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  ai_runtime::ScopedHandle sink(CreateFileW(errors.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inheritable, CREATE_ALWAYS,
                                            FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(sink.valid());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = sink.get();
  startup.hStdError = sink.get();
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(CreateProcessW(tool().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &startup, &info));
  ai_runtime::ScopedHandle process(info.hProcess);
  ai_runtime::ScopedHandle thread(info.hThread);
  ASSERT_EQ(WaitForSingleObject(process.get(), 60000), WAIT_OBJECT_0);
  DWORD code = 0;
  GetExitCodeProcess(process.get(), &code);
  sink.reset();
  const std::string output = test_support::Sandbox::read_file(errors);
  EXPECT_EQ(code, 2u) << output;
  EXPECT_THAT(output, ::testing::HasSubstr("错误：--model-root 的路径必须是有效的 UTF-8 文本"));
  EXPECT_FALSE(fs::exists(sandbox.base() / "store"));
}
#endif

// The run's log file in the user's local application data: the opening line
// with the version and the model's address, the run's log lines, and the
// closing line, after a ready, a failed and a cancelled run, appended.
fs::path log_file_of(const test_support::Sandbox& sandbox) {
  return sandbox.local_app_data() / "Parlavo" / "logs" / "model_setup.log";
}

std::vector<std::string> entries_of(const fs::path& file) {
  std::vector<std::string> entries;
  std::istringstream text(ai_runtime::read_file(file));
  for (std::string line; std::getline(text, line);) entries.push_back(line.size() > 26 ? line.substr(26) : line);
  return entries;
}

TEST_F(EndToEndTest, EachRunAppendsItsLinesAndHowItEndedToTheLogFile) {
  ToolRun ready = run();
  ASSERT_EQ(ready.status, 0) << ready.output;
  std::vector<std::string> entries = entries_of(log_file_of(sandbox));
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries.front(), ::testing::StartsWith("开始模型准备：Parlavo 翻译模型准备工具 "));
  EXPECT_THAT(entries.front(), ::testing::EndsWith("，模型地址 " + ai_runtime::model_identity().url));
  EXPECT_THAT(entries, Contains("正在从国内魔搭下载 qwen3:8b，首次约 5GB。"));
  EXPECT_THAT(entries, Contains("翻译模型已准备完成。"));
  EXPECT_THAT(entries.back(), ::testing::StartsWith("结束模型准备：模型已准备完成（退出状态 0），本次下载 6.0 MiB（" +
                                                    std::to_string(MODEL_SIZE) + " 字节），用时 "));
  EXPECT_THAT(entries, Not(Contains("正在检查本地环境..."))) << "statuses are not log lines";

  ToolRun failed = run({}, sandbox.base() / "缺失" / "ollama.exe");
  ASSERT_EQ(failed.status, 2) << failed.output;
  entries = entries_of(log_file_of(sandbox));
  EXPECT_THAT(entries, Contains("模型准备失败：主程序内缺少 Ollama 运行库。"));
  EXPECT_THAT(entries.back(),
              ::testing::StartsWith("结束模型准备：模型准备失败（退出状态 2），本次下载 0.0 MiB（0 字节）"));
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(),
                          [](const std::string& e) { return e.rfind("开始模型准备：", 0) == 0; }),
            2)
      << "appended, not replaced";
}

TEST_F(EndToEndTest, ACancelledRunLogsWhatItFetchedAndALogFileOptionNamesAnotherFile) {
  sandbox.set_env("PARLAVO_TEST_CANCEL_FILE", path_to_utf8(cancel_file()));
  sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "60000");
  auto watcher = cancel_after_the_first_piece_stalls(false);
  const fs::path own = sandbox.base() / "安装 日志" / "准备.log";
  ToolRun cancelled = run({"--log-file", path_to_utf8(own)});
  watcher.join();
  ASSERT_EQ(cancelled.status, 1) << cancelled.output;
  const std::vector<std::string> entries = entries_of(own);
  ASSERT_FALSE(entries.empty());
  EXPECT_THAT(entries, Contains("模型准备已取消；主程序不受影响，可稍后在软件内继续。"));
  const std::uint64_t held = ai_runtime::file_size_if_regular(part_file()).value_or(0);
  EXPECT_THAT(entries.back(), ::testing::StartsWith("结束模型准备：模型准备已取消（退出状态 1），"));
  EXPECT_THAT(entries.back(), ::testing::HasSubstr("（" + std::to_string(held) + " 字节）"));
  EXPECT_FALSE(fs::exists(log_file_of(sandbox))) << "the default file is not written";
}

// A log file named in the model's store (here the download's own partial file,
// later renamed to the blob) would append log lines to the model: the default
// file is written instead and says why.
TEST_F(EndToEndTest, ALogFileInTheModelsStoreIsNotWrittenThere) {
  const fs::path part = blob_in(root()).native() + fs::path(".part").native();
  ToolRun ready = run({"--log-file", path_to_utf8(part)});
  ASSERT_EQ(ready.status, 0) << ready.output;
  EXPECT_EQ(ai_runtime::file_size_if_regular(blob_in(root())).value_or(0), MODEL_SIZE) << "the model is only the model";
  EXPECT_EQ(ai_runtime::read_file(blob_in(root())), model_bytes());
  EXPECT_THAT(entries_of(log_file_of(sandbox)), Contains(::testing::HasSubstr("位于模型存放位置中，日志改写到 ")));
}

// --log-file naming a file that is not a log of this tool (a document with
// the wrong name typed) leaves it as it was; the default file says why.
TEST_F(EndToEndTest, ALogFileOptionNamingAnotherFileLeavesItAlone) {
  const fs::path document = sandbox.base() / "文档" / "合同.txt";
  test_support::Sandbox::write_file(document, "甲方：张三\n乙方：李四\n");
  ToolRun ready = run({"--log-file", path_to_utf8(document)});
  ASSERT_EQ(ready.status, 0) << ready.output;
  EXPECT_EQ(ai_runtime::read_file(document), "甲方：张三\n乙方：李四\n");
  EXPECT_THAT(entries_of(log_file_of(sandbox)),
              Contains("日志文件 " + path_to_utf8(document) + " 已存在且不是本工具的日志，为免改动它，日志改写到 " +
                       path_to_utf8(log_file_of(sandbox)) + "。"));
}

// A root in the temporary folder is not used; the log says why, in one line,
// and the recorded root is used in its place.
TEST_F(EndToEndTest, ARootInTheTemporaryFolderIsReplacedAndTheLogSaysWhy) {
  const fs::path given = ai_runtime::temp_directory() / "模型 库";
  const fs::path recorded = sandbox.base() / "记录的" / "models";
  test_support::Sandbox::write_file(ai_runtime::model_root_marker(), path_to_utf8(recorded));
  ai_runtime::ProcessOptions options = tool_options(ollama, given);
  ToolRun result = run_tool(std::move(options));
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.lines, Contains("指定的模型存放位置 " + path_to_utf8(given) +
                                     " 在临时文件夹中，系统清理时可能被删除，因此没有使用它。"));
  EXPECT_THAT(result.lines, Contains("模型存放位置：" + path_to_utf8(recorded)));
  EXPECT_TRUE(fs::exists(manifest_in(recorded)));
}

TEST_F(EndToEndTest, AUsableRootGivesNoSuchLine) {
  ToolRun result = run();
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_THAT(result.output, Not(::testing::HasSubstr("临时文件夹")));
}

// The library reads the model root from OLLAMA_MODELS with variables and a
// leading "~" expanded; the directory that start-up creates must be that one,
// not a stray "~" (or "$NAME") folder in the caller's current directory.
TEST_F(EndToEndTest, AModelRootWithATildeOrAVariableIsCreatedWhereTheStoreWillBe) {
  const fs::path cwd = sandbox.base() / "cwd";
  fs::create_directories(cwd);
  sandbox.set_env("PARLAVO_E2E_STORES", path_to_utf8(sandbox.base() / "stores"));
  const fs::path before = fs::current_path();
  fs::current_path(cwd);
  std::vector<ToolRun> runs;
  for (const char* root : {"~/tilde-store", "$PARLAVO_E2E_STORES/variable-store"}) {
    ai_runtime::ProcessOptions options;
    options.program = tool();
    // A missing executable ends the preparation right after start-up.
    options.args = {path_to_utf8(sandbox.base() / "missing" / "ollama"), "--model-root", root, "--no-window"};
    runs.push_back(run_tool(options));
  }
  fs::current_path(before);
  for (const ToolRun& run : runs) EXPECT_EQ(run.status, 2) << run.output;
  EXPECT_TRUE(fs::is_directory(sandbox.home() / "tilde-store"));
  EXPECT_TRUE(fs::is_directory(sandbox.base() / "stores" / "variable-store"));
  EXPECT_FALSE(fs::exists(cwd / "~"));
  EXPECT_FALSE(fs::exists(cwd / "$PARLAVO_E2E_STORES"));
}

#ifndef _WIN32
// Linux paths are bytes: a model root that is not UTF-8 text would be written
// into the marker, which no later call could read.
TEST_F(EndToEndTest, AModelRootThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
  const fs::path marker = ai_runtime::model_root_marker();
  test_support::Sandbox::write_file(marker, path_to_utf8(previous_root()));
  const fs::path bad = sandbox.base() / "store" / "\xC4\xA3\xD0\xCD" / "models";
  ai_runtime::ProcessOptions options;
  options.program = tool();
  options.args = {path_to_utf8(ollama), "--model-root", bad.native(), "--no-window"};
  ToolRun result = run_tool(options);
  EXPECT_EQ(result.status, 2) << result.output;
  EXPECT_THAT(result.output, ::testing::HasSubstr("错误：--model-root 的路径必须是有效的 UTF-8 文本"));
  EXPECT_TRUE(ai_runtime::is_valid_utf8(result.output)) << result.output;
  EXPECT_FALSE(fs::exists(sandbox.base() / "store"));
  EXPECT_EQ(test_support::Sandbox::read_file(marker), path_to_utf8(previous_root()));
}
#endif

}  // namespace
}  // namespace e2e_tests
