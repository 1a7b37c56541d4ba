// Found by the crash drills: the tool killed while its `show` check runs left
// that `ollama show` process behind (under Wine it never ended). Whatever
// kills the tool, no Ollama process that it started may outlive it; the
// server already dies with it, and so must `show`. The stand-in's show is
// told to hang, so the kill always lands inside the check.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/sha256.h"
#include "tests/support/http_test_server.h"
#include "tests/support/model_hub.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_to_utf8;

using test_support::tool_exe;

using test_support::process_alive;

// Cleans up processes that the test finds still running. On Windows a pid that cannot be opened
// gives a null handle and is passed over.
void end_process(long pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
  if (process) {
    TerminateProcess(process, 1);
    CloseHandle(process);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Looks every 50 ms until the bound has passed. The last look after the loop counts a process that
// ended during the final sleep, and gives a bound of zero one look.
bool ended_within(long pid, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!process_alive(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return !process_alive(pid);
}

struct RoadCase {
  const char* name;
  bool blob_in_previous_root;  // migration when true, repair otherwise
};

// GoogleTest finds this by argument-dependent lookup and prints the row by its name, not as raw
// bytes.
void PrintTo(const RoadCase& row, std::ostream* out) { *out << row.name; }

class ShowOrphan : public ::testing::TestWithParam<RoadCase> {};

TEST_P(ShowOrphan, NoShowOutlivesAToolKilledDuringTheCheck) {
  test_support::Sandbox sandbox;
  const RoadCase& row = GetParam();
  const std::string model = test_support::generate_model_bytes(65536, 5);
  const std::string sha = ai_runtime::sha256_hex(model);
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(model.size()));
  sandbox.set_env("PARLAVO_TEST_MODEL_SHA256", sha);
  sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(test_support::free_loopback_port()));
  sandbox.set_env("PARLAVO_TEST_SECOND_MS", "10");
  // Ten minutes, well past the 60 s search and the 10 s wait below, so the tool's own limit does
  // not end the hanging show first.
  sandbox.set_env("PARLAVO_TEST_SHOW_TIMEOUT_MS", "600000");
  sandbox.set_env("OLLAMA_STANDIN_SHOW_HANG", "1");
  const fs::path record = sandbox.base() / "record.jsonl";
  sandbox.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(record));

  const fs::path root = sandbox.model_root();
  const fs::path previous = sandbox.base() / ai_runtime::path_from_utf8("旧版") / "models";
  const fs::path blob_root = row.blob_in_previous_root ? previous : root;
  // Only the blob is written, with no manifest beside it. The migration row puts it under the
  // previous root, which the tool learns of through --previous-root below.
  test_support::Sandbox::write_file(ai_runtime::store_blob_path(blob_root, sha), model);
  const fs::path ollama = test_support::copy_standin(sandbox.base() / ai_runtime::path_from_utf8("程序 张三"));

  ai_runtime::ProcessOptions options;
  options.program = tool_exe();
  options.args = {"--no-window", "--model-root", path_to_utf8(root)};
  if (row.blob_in_previous_root) options.args.insert(options.args.end(), {"--previous-root", path_to_utf8(previous)});
  options.args.push_back(path_to_utf8(ollama));
  // Taken after the last set_env above, so that the snapshot holds every setting of this test.
  options.env = ai_runtime::env_snapshot();
  ai_runtime::ChildProcess tool = ai_runtime::start_process(options);

  std::vector<long> started;
  std::optional<long> show_pid;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!show_pid && tool.running() && std::chrono::steady_clock::now() < deadline) {
    // Each round reads the whole record again. Without the clear, three rounds would list the
    // first process three times.
    started.clear();
    for (const nlohmann::json& line : test_support::read_standin_records(record)) {
      started.push_back(line.value("pid", 0L));
      // Type and size are checked before [0], since an entry without arguments has no first one.
      // The pid just pushed belongs to this same entry.
      if (line["args"].is_array() && !line["args"].empty() && line["args"][0] == "show") show_pid = started.back();
    }
    if (!show_pid) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(show_pid.has_value()) << "the tool never reached its show check";

  tool.kill();
  // Waits for the tool's own end first, so that the ten seconds granted to show start after it.
  tool.wait(std::chrono::seconds(10));
  // The result is kept before the cleanup loop, which would otherwise end a surviving show and
  // hide the failure. The expectation comes after the loop, so leftover processes are killed
  // whether it holds or not.
  const bool show_ended = ended_within(*show_pid, std::chrono::seconds(10));
  for (long pid : started) {
    if (process_alive(pid)) end_process(pid);
  }
  EXPECT_TRUE(show_ended) << "ollama show (pid " << *show_pid << ") outlived the killed tool";
}

// The lambda makes the row's name the end of the test's name, as in
// Roads/ShowOrphan.NoShowOutlivesAToolKilledDuringTheCheck/repair, so each name must be unique and
// fit for a test name.
INSTANTIATE_TEST_SUITE_P(Roads, ShowOrphan, ::testing::Values(RoadCase{"repair", false}, RoadCase{"migration", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
