// The run's log file: what a line looks like, how an overgrown file is
// trimmed, and that a link at its name is never written through.
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/platform/platform_fs.h"
#include "setup/run_log.h"
#include "tests/support/sandbox.h"

#ifndef _WIN32
#include <csignal>
#include <cstdio>

#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/support/private_mount_namespace.h"
#endif

namespace {

namespace fs = std::filesystem;
using model_setup::Outcome;
using model_setup::RunLog;

struct TrimCase {
  const char* name;
  std::string text;
  std::size_t keep;
  std::string kept;
};

class NewestLines : public ::testing::TestWithParam<TrimCase> {};

TEST_P(NewestLines, KeepsOnlyWholeNewestLines) {
  EXPECT_EQ(model_setup::newest_lines(GetParam().text, GetParam().keep), GetParam().kept);
}

INSTANTIATE_TEST_SUITE_P(Cases, NewestLines,
                         ::testing::Values(TrimCase{"fits", "a\nb\n", 4, "a\nb\n"},
                                           TrimCase{"cut_inside_a_line_drops_it", "one\ntwo\nthree\n", 8, "three\n"},
                                           TrimCase{"cut_at_a_line_start", "one\ntwo\nthree\n", 10, "two\nthree\n"},
                                           TrimCase{"one_long_line", "abcdefghij\n", 4, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RunLog, LinesGetATimeStampAndOneLineEach) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "日志 目录" / "model_setup.log";
  {
    RunLog log(file);
    ASSERT_EQ(log.problem(), "");
    log.line("第一行");
    log.line("两行\n合成一行");
    log.close("结束");
    log.line("关闭之后");
  }
  std::istringstream lines(ai_runtime::read_file(file));
  std::vector<std::string> texts;
  for (std::string line; std::getline(lines, line);) {
    // "2026-12-21 12:40:01 +0800 " before each entry: local time and its
    // offset from UTC.
    ASSERT_GT(line.size(), 26u) << line;
    const std::string stamp = line.substr(0, 19);
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u})
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(stamp[i]))) << line;
    EXPECT_EQ(stamp.substr(4, 1) + stamp.substr(7, 1) + stamp.substr(10, 1) + stamp.substr(13, 1) + stamp.substr(16, 1),
              "-- ::")
        << line;
    EXPECT_TRUE(line[19] == ' ' && (line[20] == '+' || line[20] == '-') && line[25] == ' ') << line;
    for (std::size_t i : {21u, 22u, 23u, 24u}) EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(line[i]))) << line;
    texts.push_back(line.substr(26));
  }
  EXPECT_THAT(texts, ::testing::ElementsAre("第一行", "两行 合成一行", "结束"));
}

TEST(RunLog, AnOvergrownFileLosesItsOldestLinesAndTheRunIsAppended) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  std::string old;
  for (int i = 0; old.size() <= RunLog::KEPT_BYTES + 1000; ++i) old += "旧的一行 " + std::to_string(i) + "\n";
  ai_runtime::write_file_atomic(file, old);
  {
    RunLog log(file);
    log.line("新的一行");
    log.close("结束");
  }
  const std::string text = ai_runtime::read_file(file);
  EXPECT_LE(text.size(), RunLog::KEPT_BYTES);
  EXPECT_GT(text.size(), RunLog::KEPT_BYTES / 4) << "the newer half stays";
  EXPECT_EQ(text.rfind("旧的一行 ", 0), 0u) << "begins with a whole line";
  EXPECT_NE(text.find(old.substr(old.size() - 40)), std::string::npos) << "the newest old lines stay";
  EXPECT_EQ(text.find("旧的一行 0\n"), std::string::npos);
  EXPECT_THAT(text, ::testing::HasSubstr(" 新的一行\n"));
}

std::string overgrown_log() {
  std::string old;
  for (int i = 0; old.size() <= RunLog::KEPT_BYTES + 1000; ++i)
    old += "2026-12-21 09:00:00 +0800 旧的一行 " + std::to_string(i) + "\n";
  return old;
}

void append_to(const fs::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << bytes;
}

// A tool that has the file open goes on writing while another one starts and
// trims it: its lines land in the file at the name, not in a replaced copy.
TEST(RunLog, ALineWrittenAfterAnotherToolTrimmedTheFileIsKept) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  RunLog running(file);
  running.line("运行中的第一行");
  append_to(file, overgrown_log());
  {
    RunLog starting(file);
    ASSERT_EQ(starting.problem(), "");
    starting.line("新启动的一行");
    starting.close("新启动的结束");
  }
  running.line("运行中的第二行");
  running.close("运行中的结束");
  const std::string text = ai_runtime::read_file(file);
  EXPECT_LE(text.size(), RunLog::KEPT_BYTES);
  for (const char* line : {" 新启动的一行\n", " 运行中的第二行\n", " 运行中的结束\n"})
    EXPECT_THAT(text, ::testing::HasSubstr(line));
}

// Several tools start at once on an overgrown file: each trims it or finds it
// trimmed, and every line of every run is in it at the end.
TEST(RunLog, ToolsTrimmingAtOnceLoseNoLine) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  ai_runtime::write_file_atomic(file, overgrown_log());
  constexpr int TOOLS = 4;
  constexpr int LINES = 50;
  std::vector<std::thread> tools;
  for (int t = 0; t < TOOLS; ++t) {
    tools.emplace_back([file, t] {
      RunLog log(file);
      for (int i = 0; i < LINES; ++i) log.line("工具 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行");
      log.close("工具 " + std::to_string(t) + " 结束");
    });
  }
  for (auto& tool : tools) tool.join();
  const std::string text = ai_runtime::read_file(file);
  EXPECT_LE(text.size(), RunLog::KEPT_BYTES);
  int missing = 0;
  for (int t = 0; t < TOOLS; ++t) {
    for (int i = 0; i < LINES; ++i)
      missing += text.find(" 工具 " + std::to_string(t) + " 第 " + std::to_string(i) + " 行\n") == std::string::npos;
    missing += text.find(" 工具 " + std::to_string(t) + " 结束\n") == std::string::npos;
  }
  EXPECT_EQ(missing, 0);
}

// A log grown huge (a loop of failed runs, or a file the size of a disk) is
// never read whole: only the part that stays. A sparse file of 64 GiB does
// not fit in memory, read whole it fails the start.
TEST(RunLog, AHugeFileIsTrimmedWithoutReadingItWhole) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  {
    // A seek past the end and one byte: sparse where the file system allows
    // (resize_file stops at 2 GiB with mingw's 32-bit offsets).
    std::ofstream create(file, std::ios::binary);
    create.seekp(std::streamoff{64} << 30);
    create.put('\n');
    ASSERT_TRUE(create.good());
  }
  ASSERT_GT(fs::file_size(file), std::uintmax_t{64} << 30);
  std::string newest;
  for (int i = 0; newest.size() <= RunLog::KEPT_BYTES; ++i)
    newest += "2026-12-21 09:00:00 +0800 最近的一行 " + std::to_string(i) + "\n";
  append_to(file, newest);
  {
    RunLog log(file);
    EXPECT_EQ(log.problem(), "");
    log.line("新的一行");
    log.close("结束");
  }
  ASSERT_LE(fs::file_size(file), RunLog::KEPT_BYTES) << "not trimmed; not read here either";
  const std::string text = ai_runtime::read_file(file);
  EXPECT_EQ(text.rfind("2026-12-21 09:00:00 +0800 最近的一行 ", 0), 0u) << "begins with a whole line";
  EXPECT_THAT(text, ::testing::HasSubstr(newest.substr(newest.size() - 60)));
  EXPECT_THAT(text, ::testing::HasSubstr(" 新的一行\n"));
}

#ifndef _WIN32
// A trim cut short (the tool killed, the disk failing halfway): every line it
// meant to keep is still in the file. Here the rewrite stops after an eighth
// of them, at a file size limit, in a child process of its own.
TEST(RunLog, ATrimCutShortLosesNoLineItKeeps) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  const std::string old = overgrown_log();
  ai_runtime::write_file_atomic(file, old);
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{RunLog::KEPT_BYTES / 16, RunLog::KEPT_BYTES / 16};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    { RunLog log(file); }
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::istringstream now(ai_runtime::read_file(file));
  std::set<std::string> lines;
  for (std::string line; std::getline(now, line);) lines.insert(line);
  std::istringstream kept(model_setup::newest_lines(old, RunLog::KEPT_BYTES / 2));
  int missing = 0;
  for (std::string line; std::getline(kept, line);) missing += lines.count(line) == 0;
  EXPECT_EQ(missing, 0);
}
#endif

// Another program that holds the file's lock and never gives it back (a
// script's flock, a Windows program locking the whole file): the start and
// each line wait for it only as long as allowed, the lines still land, and the
// run is told why the file was not trimmed. Without a bound the tool hangs.
TEST(RunLog, ALockHeldByAnotherProgramDoesNotHoldTheRun) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  ai_runtime::write_file_atomic(file, overgrown_log());
  std::string problem;
  auto holder = model_setup::AppendFile::open(file, problem);
  ASSERT_TRUE(holder) << problem;
  // The tools' own lock, as a script's flock or a Windows program locking
  // the whole file holds it.
  ASSERT_TRUE(holder->lock(std::chrono::milliseconds(0)));
  auto run = std::async(std::launch::async, [file] {
    RunLog log(file, false, std::chrono::milliseconds(50));
    for (int i = 0; i < 20; ++i) log.line("锁住时的一行 " + std::to_string(i));
    log.close("锁住时的结束");
    return std::make_pair(log.problem(), log.notice());
  });
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  holder->unlock();
  ASSERT_TRUE(ended) << "the run waited for the lock without end";
  const auto [problem_text, notice] = run.get();
  EXPECT_EQ(problem_text, "");
  EXPECT_THAT(notice, ::testing::HasSubstr("锁定"));
  const std::string text = ai_runtime::read_file(file);
  EXPECT_EQ(text.rfind(overgrown_log(), 0), 0u) << "not trimmed without the lock";
  for (const char* line : {" 锁住时的一行 0\n", " 锁住时的一行 19\n", " 锁住时的结束\n"})
    EXPECT_THAT(text, ::testing::HasSubstr(line));
}

#ifndef _WIN32
// A log file that opens but takes no line (a full disk): the run is told why,
// as for a file that does not open, rather than leaving the person who reads
// it an empty file and no word. (Wine does not refuse a write into bytes that
// another handle locked, the other way to this on Windows.)
TEST(RunLog, AFileThatTakesNoLineSaysWhy) {
  test_support::Sandbox sandbox;
  const auto check = [&sandbox] {
    const fs::path folder = sandbox.base() / "满的 磁盘";
    fs::create_directories(folder);
    const fs::path file = folder / "model_setup.log";
    ASSERT_EQ(::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=64k"), 0);
    {
      std::ofstream fill(folder / "占满", std::ios::binary);
      const std::string block(4096, 'x');
      while (fill.write(block.data(), block.size()) && fill.flush()) {
      }
    }
    RunLog log(file);
    log.line(std::string(8192, 'y'));
    EXPECT_THAT(log.problem(), ::testing::Not(::testing::IsEmpty()));
    log.line("之后的一行");
    log.close("结束");
    ::umount(folder.c_str());
  };
  // The small disk lives in a child's namespace of its own (needs root).
  const auto run = test_support::in_private_mount_namespace(check);
  if (run == test_support::PrivateMountsRun::no_namespace) GTEST_SKIP() << "needs root for a private mount namespace";
  EXPECT_EQ(run, test_support::PrivateMountsRun::passed) << "see the checks above";
}
#endif

struct NamedFileCase {
  const char* name;
  std::optional<std::string> before;  // none: no file there
  bool written;
};

void PrintTo(const NamedFileCase& row, std::ostream* out) { *out << row.name; }

class NamedLogFile : public ::testing::TestWithParam<NamedFileCase> {};

// A file that the caller named is written only when it is new, empty or a log
// of this tool; any other file is left byte for byte as it was.
TEST_P(NamedLogFile, IsWrittenOnlyWhenItIsOurs) {
  const NamedFileCase& row = GetParam();
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "指定的.log";
  if (row.before) test_support::Sandbox::write_file(file, *row.before);
  {
    RunLog log(file, true);
    EXPECT_EQ(log.foreign(), !row.written);
    EXPECT_EQ(log.problem().empty(), row.written);
    log.line("本次的一行");
    log.close("结束");
  }
  const std::string text = ai_runtime::read_file(file);
  if (row.written) {
    EXPECT_EQ(text.rfind(row.before.value_or(""), 0), 0u) << "appended";
    EXPECT_THAT(text, ::testing::HasSubstr(" 本次的一行\n"));
  } else {
    EXPECT_EQ(text, *row.before) << "left as it was";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NamedLogFile,
    ::testing::Values(NamedFileCase{"missing", std::nullopt, true}, NamedFileCase{"empty", "", true},
                      NamedFileCase{"our_log", "2026-12-20 18:01:02 +0800 开始模型准备：…\n", true},
                      NamedFileCase{"our_log_west_of_utc", "2026-12-20 05:01:02 -0500 开始模型准备：…\n", true},
                      NamedFileCase{"a_document", "甲方：张三\n乙方：李四\n", false},
                      NamedFileCase{"a_setting", "[Settings]\nServer=10.0.0.1\n", false},
                      NamedFileCase{"shorter_than_a_time_stamp", "2026-12-20", false},
                      NamedFileCase{"a_date_without_the_zone", "2026-12-20 18:01:02 开始模型准备：…\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunLog, ALogFileInTheModelsStoreIsRecognised) {
  test_support::Sandbox sandbox;
  const fs::path root = sandbox.base() / "模型 库";
  fs::create_directories(root / "blobs");
  const fs::path elsewhere = sandbox.base() / "日志";
  fs::create_directories(elsewhere);
  struct Case {
    fs::path file;
    bool inside;
  };
  for (const Case& c : std::vector<Case>{
           {root / "blobs" / "sha256-0123.part", true},
           {root / "blobs" / ".." / "blobs" / "x.part", true},
           {root, true},
           {root / "新 文件夹" / "a.log", true},
           {elsewhere / "model_setup.log", false},
           {sandbox.base() / "模型 库2" / "a.log", false},
           {elsewhere / ".." / "模型 库" / "a.log", true},
       }) {
    EXPECT_EQ(model_setup::log_file_inside(c.file, {fs::path(), root}), c.inside) << c.file;
  }
#ifndef _WIN32
  // Through a link to the store, too.
  fs::create_directory_symlink(root, sandbox.base() / "捷径");
  EXPECT_TRUE(model_setup::log_file_inside(sandbox.base() / "捷径" / "blobs" / "x.part", {root}));
#endif
}

#ifndef _WIN32
TEST(RunLog, ALinkAtTheNameIsNotWrittenThrough) {
  test_support::Sandbox sandbox;
  const fs::path target = sandbox.base() / "别人的文件";
  ai_runtime::write_file_atomic(target, "原样\n");
  const fs::path file = sandbox.base() / "model_setup.log";
  fs::create_symlink(target, file);
  RunLog log(file);
  log.line("不该写进去");
  EXPECT_NE(log.problem(), "");
  EXPECT_EQ(ai_runtime::read_file(target), "原样\n");
}

// A named pipe at the name (a hostile --log-file, or one left by another
// program) has no reader: opening it to write must not hold the start-up.
TEST(RunLog, ANamedPipeAtTheNameDoesNotHoldTheStart) {
  test_support::Sandbox sandbox;
  const fs::path file = sandbox.base() / "model_setup.log";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  std::promise<std::string> opened;
  auto result = opened.get_future();
  std::thread([&opened, file] {
    RunLog log(file);
    log.line("没有读者");
    opened.set_value(log.problem());
  }).detach();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "open blocked on the pipe";
  EXPECT_NE(result.get(), "");
}
#endif

struct ClosingCase {
  Outcome outcome;
  std::uint64_t bytes;
  double seconds;
  std::string line;
};

class ClosingLine : public ::testing::TestWithParam<ClosingCase> {};

TEST_P(ClosingLine, SaysTheOutcomeTheBytesTheTimeAndTheSpeed) {
  EXPECT_EQ(model_setup::closing_line(GetParam().outcome, GetParam().bytes, GetParam().seconds), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ClosingLine,
    ::testing::Values(
        ClosingCase{Outcome::Ready, 5027783488, 754.4,
                    "结束模型准备：模型已准备完成（退出状态 0），本次下载 4794.9 MiB（5027783488 字节），用时 12 分 34 "
                    "秒，平均 6.4 MiB/秒。"},
        ClosingCase{Outcome::Cancelled, 1048576, 2,
                    "结束模型准备：模型准备已取消（退出状态 1），本次下载 1.0 MiB（1048576 字节），用时 2 秒，平均 0.5 "
                    "MiB/秒。"},
        ClosingCase{Outcome::Failed, 0, 3725,
                    "结束模型准备：模型准备失败（退出状态 2），本次下载 0.0 MiB（0 字节），用时 1 小时 2 分。"}));

}  // namespace
