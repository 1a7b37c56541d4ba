// The unattended mode on Windows writes a console through the wide API and
// leaves its code page alone: the user's cmd window must read as before
// after the tool has ended.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include "setup/console_io.h"

namespace {

TEST(ConsoleCodePage, PreparingAndWritingLeaveTheOutputCodePage) {
  // A console of our own when the test runs without one, as a cmd window
  // would give the tool.
  if (GetConsoleOutputCP() == 0) {
    FreeConsole();
    AllocConsole();
  }
  const UINT before = GetConsoleOutputCP();
  if (before == 0) GTEST_SKIP() << "no console can be had here";
  // Some other code page than UTF-8, as a Chinese system's cmd has (936).
  const UINT start = before == CP_UTF8 ? 936 : before;
  SetConsoleOutputCP(start);
  model_setup::prepare_console();
  model_setup::write_standard_error("正在检查本地环境...\n");
  EXPECT_EQ(GetConsoleOutputCP(), start);
  SetConsoleOutputCP(before);
}

}  // namespace
#endif
