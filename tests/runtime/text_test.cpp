// System messages made fit to stand inside our sentences, with the texts of
// Chinese and English Windows as FormatMessageW gives them with inserts left in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "ai_runtime/platform/text.h"

namespace {

// raw is the system's text with its inserts still in it, insert is what takes the place of %1, and
// expected is the tidied result. An empty insert means that %1 is dropped.
struct SystemMessageCase {
  // Used unchanged as the GoogleTest name, so it may hold only letters, digits and underscores and
  // must be unique in the list.
  const char* name;
  std::string raw;
  std::string insert;
  std::string expected;
};

// Shows the case name in failure output instead of the bytes of the struct.
void PrintTo(const SystemMessageCase& c, std::ostream* os) { *os << c.name; }

class SystemMessage : public ::testing::TestWithParam<SystemMessageCase> {};

TEST_P(SystemMessage, IsTidied) {
  EXPECT_EQ(ai_runtime::tidy_system_message(GetParam().raw, GetParam().insert), GetParam().expected);
}

// Holds a blank and Chinese characters, to show that a filled insert comes through whole.
const std::string PROGRAM = "C:\\程序 文件\\Parlavo\\ollama\\ollama.exe";

// Only %1 is ever filled. In "%1 的 %2 无效。" with "x", %2 is dropped, the blanks around it shrink to
// one and the closing stop goes, leaving "x 的 无效". "%12" is insert twelve, not %1 followed by 2,
// so "错误%12。" gives "错误". Quotes left empty by a dropped insert go with it. %n and line breaks
// become a blank, %0 ends the text, %% gives one percent sign, and a percent sign that starts no
// escape stays. Stops are cut at the end only, and a message of nothing else becomes empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemMessage,
    ::testing::Values(
        SystemMessageCase{"access_denied_zh", "拒绝访问。\r\n", "", "拒绝访问"},
        SystemMessageCase{"file_not_found_zh", "系统找不到指定的文件。\r\n", "", "系统找不到指定的文件"},
        SystemMessageCase{"sharing_violation_zh", "另一个程序正在使用此文件，进程无法访问。\r\n", "",
                          "另一个程序正在使用此文件，进程无法访问"},
        SystemMessageCase{"bad_exe_zh_filled", "%1 不是有效的 Win32 应用程序。\r\n", PROGRAM,
                          PROGRAM + " 不是有效的 Win32 应用程序"},
        SystemMessageCase{"bad_exe_zh_dropped", "%1 不是有效的 Win32 应用程序。\r\n", "", "不是有效的 Win32 应用程序"},
        SystemMessageCase{"bad_exe_en_filled", "Bad EXE format for %1.\r\n", "C:\\a.exe",
                          "Bad EXE format for C:\\a.exe"},
        SystemMessageCase{"bad_exe_en_dropped", "Bad EXE format for %1.\r\n", "", "Bad EXE format for"},
        SystemMessageCase{"access_denied_en", "Access denied.\r\n", "", "Access denied"},
        SystemMessageCase{"insert_in_the_middle_dropped", "文件 %1 已被锁定。", "", "文件 已被锁定"},
        SystemMessageCase{"quoted_insert_dropped", "无法找到“%1”。\r\n", "", "无法找到"},
        SystemMessageCase{"quoted_insert_filled", "无法找到“%1”。\r\n", "D:\\模型", "无法找到“D:\\模型”"},
        SystemMessageCase{"insert_with_format", "%1!s! 无效。", "x", "x 无效"},
        SystemMessageCase{"second_insert_dropped", "%1 的 %2 无效。", "x", "x 的 无效"},
        SystemMessageCase{"two_digit_insert_dropped", "错误%12。", "x", "错误"},
        SystemMessageCase{"line_break_escape", "第一行%n第二行。%n", "", "第一行 第二行"},
        SystemMessageCase{"several_lines", "磁盘已满。\r\n请释放空间。\r\n", "", "磁盘已满。 请释放空间"},
        SystemMessageCase{"percent_escape", "已完成 100%%。", "", "已完成 100%"},
        SystemMessageCase{"end_escape", "操作成功完成。%0忽略", "", "操作成功完成"},
        SystemMessageCase{"ideographic_space_at_the_end", "磁盘空间不足。\u3000\r\n", "", "磁盘空间不足"},
        SystemMessageCase{"several_stops", "完成。。..\r\n", "", "完成"},
        SystemMessageCase{"only_punctuation", "。\r\n", "", ""},
        SystemMessageCase{"lone_percent_kept", "50% 以上%", "", "50% 以上%"},
        SystemMessageCase{"dots_inside_kept", "版本 1.2 不受支持。", "", "版本 1.2 不受支持"},
        // The insert is the path concerned, to be shown as it is: its own
        // closing stop or blanks, and inserts written inside it, stay.
        SystemMessageCase{"insert_ending_in_a_stop_kept", "Bad EXE format for %1.\r\n", "D:\\模型。",
                          "Bad EXE format for D:\\模型。"},
        SystemMessageCase{"insert_ending_in_dots_kept", "%1\r\n", "/srv/a..", "/srv/a.."},
        SystemMessageCase{"insert_beginning_with_a_blank_kept", "%1 不是有效的 Win32 应用程序。", " x.exe",
                          " x.exe 不是有效的 Win32 应用程序"},
        SystemMessageCase{"insert_holding_inserts_kept", "无法打开 %1。", "D:\\100%%\\%1\\%2",
                          "无法打开 D:\\100%%\\%1\\%2"},
        SystemMessageCase{"stop_after_the_insert_still_goes", "找不到 %1 。\r\n", "D:\\x", "找不到 D:\\x"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
