// A child that dies with the tool stays out of the tool's process group, so
// a Ctrl+C typed at the tool's terminal reaches the tool (as Cancel) and not
// the server it started.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>

#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/process.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

ai_runtime::ProcessOptions holding_server(const std::filesystem::path& exe, bool die_with_parent) {
  ai_runtime::ProcessOptions o;
  o.program = exe;
  o.args = {"serve"};
  auto env = ai_runtime::env_snapshot();
  env["OLLAMA_STANDIN_HOLD"] = "1";
  env["OLLAMA_HOST"] = "127.0.0.1:0";
  o.env = env;
  o.die_with_parent = die_with_parent;
  return o;
}

TEST(ProcessGroup, ChildThatDiesWithTheToolHasItsOwnGroup) {
  test_support::Sandbox sandbox;
  auto child = ai_runtime::start_process(holding_server(test_support::standin_exe(), true));
  pid_t group = ::getpgid(static_cast<pid_t>(child.pid()));
  child.kill();
  child.wait(std::chrono::seconds(10));
  EXPECT_NE(group, ::getpgrp());
  EXPECT_EQ(group, static_cast<pid_t>(child.pid()));
}

TEST(ProcessGroup, SigpipeIsNotIgnoredInTheChild) {
  test_support::Sandbox sandbox;
  // The silent mode ignores SIGPIPE for itself; the child must not inherit that.
  auto previous = ::signal(SIGPIPE, SIG_IGN);
  auto child = ai_runtime::start_process(holding_server(test_support::standin_exe(), true));
  ::signal(SIGPIPE, previous);
  // The disposition of the exec'ed program, read from /proc: SigIgn is a hex
  // mask. Between the fork and the exec the child still has ours, so it is
  // read only once the child runs the stand-in (a loaded machine showed the
  // fork's mask).
  const std::filesystem::path standin = std::filesystem::canonical(test_support::standin_exe());
  const std::string exe_link = "/proc/" + std::to_string(child.pid()) + "/exe";
  for (int i = 0; i < 1000; ++i) {
    std::error_code error;
    if (std::filesystem::read_symlink(exe_link, error) == standin) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string ignored;
  for (int i = 0; i < 100 && ignored.empty(); ++i) {
    FILE* status = std::fopen(("/proc/" + std::to_string(child.pid()) + "/status").c_str(), "r");
    if (status) {
      char line[256];
      while (std::fgets(line, sizeof line, status)) {
        if (std::string(line).rfind("SigIgn:", 0) == 0) ignored = line + 7;
      }
      std::fclose(status);
    }
  }
  child.kill();
  child.wait(std::chrono::seconds(10));
  ASSERT_FALSE(ignored.empty());
  unsigned long long mask = std::stoull(ignored, nullptr, 16);
  EXPECT_EQ(mask & (1ULL << (SIGPIPE - 1)), 0ULL);
}

}  // namespace
