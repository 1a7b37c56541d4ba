// The process launcher against the stand-in's helper commands: arguments that
// survive quoting, captured output, time-outs, start failures, ending a child,
// the environment, inherited handles and dying with the parent.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/process_common.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_to_utf8;
using ai_runtime::ProcessOptions;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A program under blanks and Chinese, as an installed one lies.
    exe_ = test_support::copy_standin(sandbox_.base() / "Program Files" / "Parlavo 张三" / "运行库", "ollama");
  }

  ProcessOptions options(std::vector<std::string> args) {
    ProcessOptions o;
    o.program = exe_;
    o.args = std::move(args);
    return o;
  }

  // A child that runs until it is ended.
  ProcessOptions long_runner() {
    ProcessOptions o = options({"serve"});
    // Starts from a full snapshot because a given environment replaces the inherited one: setting
    // only the two variables below would strip the child of everything else.
    auto env = ai_runtime::env_snapshot();
    env["OLLAMA_STANDIN_HOLD"] = "1";
    // Port 0 lets the system pick a free port, so two of these children can run side by side, as
    // the handle test needs.
    env["OLLAMA_HOST"] = "127.0.0.1:0";
    o.env = env;
    return o;
  }

  test_support::Sandbox sandbox_;
  fs::path exe_;
};

using test_support::process_alive;

// Waits for an event that a correct launcher makes happen promptly; the long
// bound only keeps a broken one from hanging the suite.
template <typename Predicate>
bool eventually(Predicate predicate) {
  // The steady clock keeps a change of the system time from shortening or stretching the bound.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last look after the deadline: the thread may have slept past it while the event happened.
  // The predicate therefore has to be callable repeatedly.
  return predicate();
}

// ---- Arguments ------------------------------------------------------------------

struct ArgsCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // what gtest accepts there: letters, digits and underscores.
  const char* label;
  std::vector<std::string> args;
};

class ArgumentRoundTripTest : public LauncherTest, public ::testing::WithParamInterface<ArgsCase> {};

// The child prints what it received as a JSON array, which keeps the boundaries between arguments
// visible. For the Empty case the expected text is ["","x",""] and a line feed, so a dropped empty
// argument or one split at a blank changes the output.
TEST_P(ArgumentRoundTripTest, ChildReceivesEveryArgumentAsGiven) {
  std::vector<std::string> args{"print-args"};
  for (const auto& a : GetParam().args) args.push_back(a);
  auto result = ai_runtime::run_process(options(args), std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.output, nlohmann::json(GetParam().args).dump() + "\n");
}

INSTANTIATE_TEST_SUITE_P(Cases, ArgumentRoundTripTest,
                         ::testing::Values(ArgsCase{"Plain", {"show", "qwen3:8b"}}, ArgsCase{"Empty", {"", "x", ""}},
                                           ArgsCase{"Blanks", {"with space", "tab\there", " lead", "trail "}},
                                           ArgsCase{"Quotes", {"say \"hi\"", "\"", "\"\""}},
                                           ArgsCase{"TrailingBackslashes",
                                                    {"C:\\Program Files\\", "a\\\\", "no\\space\\"}},
                                           ArgsCase{"BackslashesBeforeQuote", {"a\\\"b", "x\\\\\"", "\\\\\"\\\" y \\"}},
                                           ArgsCase{"Chinese", {"张三 的 模型", "C:\\用户\\张三\\"}}),
                         [](const auto& info) { return std::string(info.param.label); });

#ifdef _WIN32
struct CommandLineCase {
  const char* label;
  std::vector<std::string> args;
  // Starts with the blank that separates it from the program, and is empty when there are no
  // arguments.
  std::wstring expected_tail;  // after the quoted program
};

class CommandLineTest : public ::testing::TestWithParam<CommandLineCase> {};

// Checks the exact text rather than a round trip, so needless quoting fails too. Backslashes count
// as escapes only before a quote: a\\b stays bare and unchanged, while a\"b, with one backslash
// before its quote, becomes "a\\\"b", that backslash doubled and one more added for the quote. In
// a quoted argument a trailing backslash is doubled as well, or it would escape the closing quote.
TEST_P(CommandLineTest, QuotesByTheRuntimeRules) {
  const fs::path program = L"C:\\Program Files\\Parlavo\\ollama.exe";
  EXPECT_EQ(ai_runtime::build_command_line(program, GetParam().args),
            L"\"C:\\Program Files\\Parlavo\\ollama.exe\"" + GetParam().expected_tail);
}

INSTANTIATE_TEST_SUITE_P(Cases, CommandLineTest,
                         ::testing::Values(CommandLineCase{"None", {}, L""},
                                           CommandLineCase{"Bare", {"serve"}, L" serve"},
                                           CommandLineCase{"Empty", {""}, L" \"\""},
                                           CommandLineCase{"Space", {"a b"}, L" \"a b\""},
                                           CommandLineCase{"Quote", {"a\"b"}, L" \"a\\\"b\""},
                                           CommandLineCase{"BackslashesAlone", {"a\\\\b"}, L" a\\\\b"},
                                           CommandLineCase{"TrailingBackslashQuoted", {"a b\\"}, L" \"a b\\\\\""},
                                           CommandLineCase{"BackslashBeforeQuote", {"a\\\"b"}, L" \"a\\\\\\\"b\""}),
                         [](const auto& info) { return std::string(info.param.label); });
#endif

// ---- Captured output ------------------------------------------------------------

struct OutputCase {
  const char* label;
  // Steps for the emit command, carried out in order: out: and err: take bytes in hex, exit: sets
  // the status.
  std::vector<std::string> pieces;
  int exit_code;
  std::string output;
};

class CapturedOutputTest : public LauncherTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(CapturedOutputTest, JoinedDecodedWithLineFeeds) {
  std::vector<std::string> args{"emit"};
  for (const auto& p : GetParam().pieces) args.push_back(p);
  auto result = ai_runtime::run_process(options(args), std::chrono::seconds(30));
  EXPECT_EQ(result.exit_code, GetParam().exit_code);
  EXPECT_EQ(result.output, GetParam().output);
}

// In CrLfAndLoneCr, CR LF counts as one line end and a CR by itself as another, so the closing 0a
// 0d 0d 0a yields three line feeds. In InvalidUtf8Replaced, both ff and the unfinished c3 at the
// very end become U+FFFD; the expected literal is split before B because B is a hex digit and
// would otherwise be read as part of the escape \xBD.
INSTANTIATE_TEST_SUITE_P(
    Cases, CapturedOutputTest,
    ::testing::Values(OutputCase{"Nothing", {}, 0, ""}, OutputCase{"StatusOnly", {"exit:3"}, 3, ""},
                      OutputCase{"CrLfAndLoneCr", {"out:610d0a620d630a0d0d0a"}, 0, "a\nb\nc\n\n\n"},
                      OutputCase{"StdoutAndStderrInOrder",
                                 {"out:6f6e650a", "err:74776f0a", "out:746872656501"},
                                 0,
                                 "one\ntwo\nthree\x01"},
                      OutputCase{"InvalidUtf8Replaced",
                                 {"out:41ff42c3", "exit:1"},
                                 1,
                                 "A\xEF\xBF\xBD"
                                 "B\xEF\xBF\xBD"},
                      OutputCase{"ChineseKept", {"out:e4b8ade696870d0a"}, 0, "中文\n"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LauncherTest, LargeOutputIsReadWhileTheChildWrites) {
  // 1 MiB: more than any pipe buffer, so the child blocks unless it is read.
  auto result = ai_runtime::run_process(options({"emit", "fill:1048576", "err:7a"}), std::chrono::seconds(30));
  // The 1048576 filler bytes from stdout plus the single byte 7a, a z, from stderr.
  EXPECT_EQ(result.output.size(), 1048577u);
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of a megabyte each.
  EXPECT_TRUE(result.output == std::string(1048576, 'A') + "z");
}

// ---- Time-out -------------------------------------------------------------------

TEST_F(LauncherTest, ChildPastItsTimeoutIsKilled) {
  fs::path record = sandbox_.base() / "record.jsonl";
  // Set on this process: options() gives no environment, so the child inherits it. The record is
  // the only source of the child's pid here, since run_process returns nothing when it throws.
  sandbox_.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(record));
  sandbox_.set_env("OLLAMA_STANDIN_SHOW_HANG", "1");
  try {
    // Long enough for even a slow start to write its record first.
    ai_runtime::run_process(options({"show", "qwen3:8b"}), std::chrono::milliseconds(2000));
    FAIL() << "no time-out";
  } catch (const ai_runtime::ProcessTimeout& e) {
    EXPECT_EQ(std::string(e.what()), "Ollama 命令超过 2 秒没有结束，已强制结束。");
  }
  auto lines = test_support::read_standin_records(record);
  ASSERT_EQ(lines.size(), 1u);
  long pid = lines[0]["pid"].get<long>();
  // Asked once, without a retry, so run_process must have ended the child before it throws.
  EXPECT_FALSE(process_alive(pid));
}

// The text names the program without its .exe, and writes ollama in any of these spellings as
// Ollama. The seconds carry only the decimals they need: 60000 ms gives 60, 1500 gives 1.5 and 250
// gives 0.25.
struct TimeoutTextCase {
  const char* program;
  long long ms;
  std::string text;
};

class TimeoutTextTest : public ::testing::TestWithParam<TimeoutTextCase> {};

TEST_P(TimeoutTextTest, SaysTheSeconds) {
  EXPECT_EQ(ai_runtime::process_timeout_error(ai_runtime::path_from_utf8(GetParam().program),
                                              std::chrono::milliseconds(GetParam().ms))
                .what(),
            GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TimeoutTextTest,
    ::testing::Values(TimeoutTextCase{"ollama.exe", 60000, "Ollama 命令超过 60 秒没有结束，已强制结束。"},
                      TimeoutTextCase{"Ollama", 1500, "Ollama 命令超过 1.5 秒没有结束，已强制结束。"},
                      TimeoutTextCase{"ollama", 250, "Ollama 命令超过 0.25 秒没有结束，已强制结束。"},
                      TimeoutTextCase{"taskkill.exe", 5000, "taskkill 命令超过 5 秒没有结束，已强制结束。"}));

// ---- Start failures -------------------------------------------------------------

struct StartFailureCase {
  const char* label;
  const char* file_content;  // null: no file at all
};

class StartFailureTest : public LauncherTest, public ::testing::WithParamInterface<StartFailureCase> {};

// The failure has to come out of start_process itself as an exception, not as the exit status of a
// child that never ran the program.
TEST_P(StartFailureTest, RaisesWithTheProgramAndTheReason) {
  fs::path program = sandbox_.base() / "不在 这里" / "ollama.exe";
  if (GetParam().file_content) test_support::Sandbox::write_file(program, GetParam().file_content);
  ProcessOptions o;
  o.program = program;
  o.args = {"serve"};
  try {
    ai_runtime::start_process(o);
    FAIL() << "started";
  } catch (const ai_runtime::ProcessStartError& e) {
    std::string text = e.what();
    std::string prefix = "无法启动程序：" + path_to_utf8(program) + "（";
    // Searching backwards from position 0 can match only at the start, so this is a starts-with
    // test.
    EXPECT_EQ(text.rfind(prefix, 0), 0u) << text;
    // Strictly greater, because prefix and closing bracket alone would mean an empty reason.
    EXPECT_GT(text.size(), prefix.size() + std::string("）。").size()) << "a reason is given";
    EXPECT_EQ(text.substr(text.size() - std::string("）。").size()), "）。");
    // The system's reason stands inside our sentence: no insert such as
    // "%1" left in it, and no full stop of its own before the bracket.
    std::string reason = text.substr(prefix.size());
    // Only the part after the prefix is searched, so a percent sign in the path could not cause a
    // false alarm.
    EXPECT_EQ(reason.find('%'), std::string::npos) << text;
    EXPECT_EQ(text.find(".）"), std::string::npos) << text;
    EXPECT_EQ(text.find("。）"), std::string::npos) << text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StartFailureTest,
                         ::testing::Values(StartFailureCase{"Missing", nullptr},
                                           StartFailureCase{"NotAProgram", "just some text"}),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Ending a child -------------------------------------------------------------

class EndChildTest : public LauncherTest, public ::testing::WithParamInterface<bool> {};

// The parameter selects terminate (true) or kill (false); both must lead to the same observable
// end.
TEST_P(EndChildTest, PollAndWaitSeeTheEnd) {
  auto child = ai_runtime::start_process(long_runner());
  EXPECT_GT(child.pid(), 0);
  EXPECT_FALSE(child.poll().has_value());
  // A zero limit expires at once, so an empty result means the child is still running.
  EXPECT_FALSE(child.wait(std::chrono::milliseconds(0)).has_value());
  if (GetParam())
    child.terminate();
  else
    child.kill();
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  // The system hands out an exit status once on POSIX, so the launcher has to remember it for
  // calls made after wait.
  EXPECT_EQ(child.poll(), status);
  EXPECT_FALSE(child.running());
  EXPECT_FALSE(process_alive(child.pid()));
}

INSTANTIATE_TEST_SUITE_P(TerminateOrKill, EndChildTest, ::testing::Bool());

// ---- Environment -----------------------------------------------------------------

TEST_F(LauncherTest, GivenEnvironmentReplacesTheInheritedOne) {
  fs::path record = sandbox_.base() / "record.jsonl";
  sandbox_.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(record));
  sandbox_.set_env("TERM", "xterm");
  sandbox_.set_env("OLLAMA_HOST", "inherited");

  ProcessOptions inherited = options({"print-args"});
  ai_runtime::run_process(inherited, std::chrono::seconds(30));

  ProcessOptions given = options({"print-args"});
  ai_runtime::Environment env;
  // Repeated here because nothing is inherited: without it the second child would not know where
  // to write its record.
  env["OLLAMA_STANDIN_RECORD"] = path_to_utf8(record);
  env["OLLAMA_HOST"] = "127.0.0.1:11435";
  env["OLLAMA_MODELS"] = path_to_utf8(sandbox_.base() / "模型 库");
#ifdef _WIN32
  // Windows system libraries may fail to load or initialise without SystemRoot, so even a minimal
  // environment carries it.
  env["SystemRoot"] = ai_runtime::env_get("SystemRoot").value_or("C:\\windows");
#endif
  given.env = env;
  ai_runtime::run_process(given, std::chrono::seconds(30));

  auto lines = test_support::read_standin_records(record);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["env"]["OLLAMA_HOST"], "inherited");
  EXPECT_EQ(lines[0]["env"]["TERM"], "xterm");
  EXPECT_EQ(lines[1]["env"]["OLLAMA_HOST"], "127.0.0.1:11435");
  EXPECT_EQ(lines[1]["env"]["OLLAMA_MODELS"], path_to_utf8(sandbox_.base() / "模型 库"));
  // Indexing a missing key yields null, so this holds when TERM never reached the child.
  EXPECT_TRUE(lines[1]["env"]["TERM"].is_null());
}

// ---- Inherited handles -------------------------------------------------------------

// A pipe whose write end is inheritable: if the child got a copy, the pipe
// would not reach its end when this process closes its own.
TEST_F(LauncherTest, ChildInheritsNoOtherHandle) {
  // Started before the pipe exists, so it cannot hold a copy; the second child is the one under
  // test.
  auto child = ai_runtime::start_process(long_runner());
#ifdef _WIN32
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(CreatePipe(&r, &w, &inheritable, 0));
  auto second = ai_runtime::start_process(long_runner());
  CloseHandle(w);
  DWORD available = 0;
  // Peeking returns at once, whereas a read would block for as long as some process held the write
  // end.
  BOOL ok = PeekNamedPipe(r, nullptr, 0, nullptr, &available, nullptr);
  // Read before CloseHandle, which may overwrite the last error.
  DWORD error = GetLastError();
  CloseHandle(r);
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_BROKEN_PIPE));
#else
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // deliberately without O_CLOEXEC
  auto second = ai_runtime::start_process(long_runner());
  ::close(fds[1]);
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  char byte;
  // The read end is non-blocking, so a leaked write end shows up as -1 rather than hanging the
  // test; 0 comes only when no writer is left.
  EXPECT_EQ(::read(fds[0], &byte, 1), 0) << "end of stream: no child holds the write end";
  ::close(fds[0]);
#endif
  second.kill();
  second.wait();
  child.kill();
  child.wait();
}

// ---- Dying with the parent -----------------------------------------------------------

TEST_F(LauncherTest, ChildStartedToDieWithItsParentEndsWhenTheParentIsKilled) {
  fs::path pid_file = sandbox_.base() / "孙进程.pid";
  // The middle process starts a child of its own and leaves that child's pid in the file, which
  // makes it a parent this test can kill.
  auto middle = ai_runtime::start_process(options({"spawn-sleeper", path_to_utf8(pid_file)}));
  long grandchild = 0;
  ASSERT_TRUE(eventually([&] {
    std::error_code ec;
    if (!fs::exists(pid_file, ec)) return false;
    std::string text = test_support::Sandbox::read_file(pid_file);
    // The file can exist before its text is written, so an empty one counts as not ready.
    if (text.empty()) return false;
    grandchild = std::stol(text);
    return true;
  }));
  ASSERT_TRUE(process_alive(grandchild));

  // A kill gives the middle process no chance to clean up, so the grandchild's end cannot depend
  // on code run by its parent.
  middle.kill();
  middle.wait();

  bool ended = eventually([&] { return !process_alive(grandchild); });
  EXPECT_TRUE(ended);
  if (!ended) {
#ifdef _WIN32
    // Reached only when the check has failed, so that the sleeper does not outlive the test.
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(grandchild));
    if (h) TerminateProcess(h, 1), CloseHandle(h);
#else
    ::kill(static_cast<pid_t>(grandchild), SIGKILL);
#endif
  }
}

// Linux ties its parent-death signal to the thread that created the child, not to the whole
// process. A launcher that simply forked on the calling thread would lose the child as soon as
// that thread returned.
TEST_F(LauncherTest, ChildStartedToDieWithItsParentOutlivesTheThreadThatStartedIt) {
  ProcessOptions o = long_runner();
  o.die_with_parent = true;
  // Lives outside the thread so that the handle survives it; the join on the next line ensures the
  // thread is over before the child is checked.
  std::optional<ai_runtime::ChildProcess> child;
  std::thread([&] { child.emplace(ai_runtime::start_process(o)); }).join();
  ASSERT_TRUE(child.has_value());
  // The thread has ended; a child tied to it would be gone by now.
  EXPECT_FALSE(child->wait(std::chrono::milliseconds(300)).has_value());
  child->kill();
  child->wait();
}

}  // namespace
