// The in-place status line of the unattended mode, looked at as a terminal
// shows it: the bytes go through a small screen model that knows carriage
// return, line feed and wide characters.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/status_line.h"

namespace {

using model_setup::StatusLine;
using model_setup::terminal_width;

// A terminal `columns` wide, as a Chinese console draws (the East Asian
// ambiguous characters wide): cells of one character each (a wide character
// takes its cell and an empty one after it), no wrapping needed by the tests
// (a write past the right edge is recorded as an overflow).
class Screen {
 public:
  explicit Screen(int columns) : columns_(columns) { lines_.emplace_back(); }

  void write(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size();) {
      const auto lead = static_cast<unsigned char>(bytes[i]);
      std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
      std::string ch = bytes.substr(i, length);
      i += length;
      if (ch == "\x1b" && bytes.compare(i, 2, "[K") == 0) {
        // Erase from the cursor to the end of the line.
        i += 2;
        auto& cells = lines_.back();
        if (cells.size() > static_cast<std::size_t>(column_)) cells.resize(column_);
      } else if (ch == "\x1b") {
        unknown_escape_ = true;
      } else if (ch == "\r") {
        column_ = 0;
      } else if (ch == "\n") {
        lines_.emplace_back();
        column_ = 0;
      } else {
        put(ch, terminal_width(ch));
      }
    }
  }

  // The lines as shown, trailing blanks dropped.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& cells : lines_) {
      std::string text;
      for (const auto& cell : cells) text += cell;
      while (!text.empty() && text.back() == ' ') text.pop_back();
      out.push_back(text);
    }
    return out;
  }
  bool overflowed() const { return overflowed_; }
  bool unknown_escape() const { return unknown_escape_; }

 private:
  void put(const std::string& ch, int width) {
    auto& cells = lines_.back();
    if (width == 0) {
      // A combining mark or a control character: kept with the cell before.
      if (column_ == 0 || cells.empty())
        cells.insert(cells.begin(), ch);
      else
        cells[column_ - 1] += ch;
      return;
    }
    if (column_ + width > columns_) overflowed_ = true;
    if (cells.size() < static_cast<std::size_t>(column_ + width)) cells.resize(column_ + width, " ");
    cells[column_] = ch;
    if (width == 2) cells[column_ + 1] = "";
    column_ += width;
  }

  int columns_;
  int column_ = 0;
  bool overflowed_ = false;
  bool unknown_escape_ = false;
  std::vector<std::vector<std::string>> lines_;
};

TEST(StatusLine, ALaterStatusReplacesTheEarlierOneOnTheSameLine) {
  Screen screen(80);
  StatusLine line;
  screen.write(line.show("正在从魔搭下载翻译模型... 42% · 2.00/4.68 GiB · 10.0 MiB/秒 · 剩余约 274 秒", 80));
  screen.write(line.show("正在从魔搭下载翻译模型... 43% · 2.02/4.68 GiB · 9.9 MiB/秒 · 剩余约 275 秒", 80));
  screen.write(line.show("模型下载完成", 80));
  EXPECT_EQ(screen.lines(), std::vector<std::string>{"模型下载完成"});
  screen.write(line.finish(true));
  screen.write("$ ");
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"模型下载完成", "$"}));
}

TEST(StatusLine, LogLinesGoAboveTheStatus) {
  Screen screen(80);
  StatusLine line;
  screen.write(line.show("正在检查本地环境...", 80));
  for (const char* log : {"Ollama 程序：C:\\ollama\\ollama.exe", "模型存放位置：D:\\Parlavo-AI\\models"}) {
    screen.write(line.clear());
    screen.write(std::string(log) + "\n");
    screen.write(line.redraw(80));
  }
  screen.write(line.show("正在启动本地 AI 服务...", 80));
  EXPECT_EQ(screen.lines(),
            (std::vector<std::string>{"Ollama 程序：C:\\ollama\\ollama.exe", "模型存放位置：D:\\Parlavo-AI\\models",
                                      "正在启动本地 AI 服务..."}));
}

TEST(StatusLine, NothingShownLeavesNothingToClearOrEnd) {
  StatusLine line;
  EXPECT_EQ(line.clear(), "");
  EXPECT_EQ(line.redraw(80), "");
  EXPECT_EQ(line.finish(true), "");
  line.show("a", 80);
  EXPECT_EQ(line.finish(true), "\r\x1b[Ka\n");
  EXPECT_EQ(line.finish(true), "") << "one line end only";
  line.show("a", 80);
  EXPECT_EQ(line.finish(false), "\r\x1b[K") << "erased, when the log lines said the outcome";
}

struct FitCase {
  const char* name;
  std::string text;
  int columns;
  std::string shown;
};

void PrintTo(const FitCase& row, std::ostream* out) { *out << row.name; }

class StatusLineFit : public ::testing::TestWithParam<FitCase> {};

// Never wider than the terminal less one column (writing into the last one
// makes some terminals wrap), wide characters counted as two, never cut in
// half, and line breaks never reach the terminal.
TEST_P(StatusLineFit, FitsOneTerminalLine) {
  const FitCase& row = GetParam();
  Screen screen(row.columns > 0 ? row.columns : 80);
  StatusLine line;
  screen.write(line.show(row.text, row.columns));
  EXPECT_FALSE(screen.overflowed());
  EXPECT_EQ(screen.lines(), std::vector<std::string>{row.shown});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StatusLineFit,
    ::testing::Values(FitCase{"fits", "正在检查本地环境...", 80, "正在检查本地环境..."},
                      FitCase{"wide_text_cut_at_a_character", "模型准备失败：无法写入文件 C:\\用户\\张三\\模型", 20,
                              "模型准备失败：无法"},
                      FitCase{"narrow_text_cut", "abcdefghij", 6, "abcde"},
                      FitCase{"unknown_width_is_80", std::string(100, 'x'), 0, std::string(79, 'x')},
                      FitCase{"line_breaks_become_one_space", "模型准备失败：\n磁盘已满。\r\n请重试", 80,
                              "模型准备失败： 磁盘已满。 请重试"},
                      FitCase{"one_column", "正在检查本地环境...", 1, ""},
                      FitCase{"two_columns_and_a_wide_character", "正在", 2, ""},
                      FitCase{"control_characters_dropped", "a\x1b[2Jb\bc\x07", 80, "a[2Jbc"}),
    [](const auto& info) { return info.param.name; });

// A terminal narrowed while a long status stands (a window resized to a few
// columns): the next status, a log line and the end never write past the new
// edge, where the terminal would wrap them onto lines of their own.
class StatusLineNarrowed : public ::testing::TestWithParam<int> {};

TEST_P(StatusLineNarrowed, NothingIsWrittenPastTheNewEdge) {
  const int columns = GetParam();
  const std::string wide = "正在从魔搭下载翻译模型... 42% · 2.00/4.68 GiB · 10.0 MiB/秒 · 剩余约 274 秒";
  StatusLine line;
  line.show(wide, 80);
  Screen screen(columns);  // the line as the narrowed terminal holds it from here
  screen.write(line.show("模型下载完成，正在校验", columns));
  EXPECT_FALSE(screen.overflowed()) << "the next status";
  line.show(wide, 80);
  screen.write(line.clear());
  EXPECT_FALSE(screen.overflowed()) << "the blanking before a log line";
  screen.write("x\n");
  screen.write(line.redraw(columns));
  EXPECT_FALSE(screen.overflowed()) << "the redraw after a log line";
  EXPECT_EQ(screen.lines().front(), "x");
}

INSTANTIATE_TEST_SUITE_P(Columns, StatusLineNarrowed, ::testing::Range(1, 11));

// The outcome stays in the scrollback once the tool has ended: a failure
// naming a long path is shown cut while it stands, and in full at the end.
TEST(StatusLine, TheLastStatusEndsWholeInTheScrollback) {
  const std::string failure =
      "模型准备失败：无法写入文件 C:\\Users\\张三\\AppData\\Local\\Parlavo\\models\\blobs\\x.partial";
  StatusLine line;
  std::string bytes = line.show("正在检查本地环境...", 30);
  bytes += line.show(failure, 30);
  bytes += line.finish(true);
  Screen screen(400);  // wide enough that the model need not wrap
  screen.write(bytes);
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{failure, ""}));
}

// At a narrow width the numbers stay and the words give way: first cut, then
// gone; past that whole fields go from the end.
INSTANTIATE_TEST_SUITE_P(
    Narrow, StatusLineFit,
    ::testing::Values(FitCase{"words_cut_numbers_whole", "正在从魔搭下载翻译模型... 9% · 0.01/0.10 GiB · 10.0 MiB/秒",
                              40, "正… 9% · 0.01/0.10 GiB · 10.0 MiB/秒"},
                      FitCase{"words_gone", "正在从魔搭下载翻译模型... 9% · 0.01/0.10 GiB · 10.0 MiB/秒", 35,
                              "9% · 0.01/0.10 GiB · 10.0 MiB/秒"},
                      FitCase{"last_fields_go_whole",
                              "正在从魔搭下载翻译模型... 9% · 0.01/0.10 GiB · 10.0 MiB/秒 · 剩余约 274 秒", 30,
                              "9% · 0.01/0.10 GiB"},
                      FitCase{"one_field_cut", "正在下载 0.01/0.10 GiB", 8, "0.01/0."},
                      FitCase{"stall_keeps_its_seconds", "正在从魔搭下载翻译模型... 网络无响应，已等待 12 秒……", 24,
                              "正在从魔搭… 12 秒……"}),
    [](const auto& info) { return info.param.name; });

// A terminal resized 80 -> 40 -> 200 columns: every redraw erases the line, so
// nothing of an earlier, longer status is left anywhere.
TEST(StatusLine, ResizingLeavesNoFragment) {
  const std::string status = "正在从魔搭下载翻译模型... 9% · 0.05/0.10 GiB · 10.0 MiB/秒 · 剩余约 274 秒";
  Screen screen(200);
  StatusLine line;
  screen.write(line.show(status, 80));
  screen.write(line.show(status, 40));
  screen.write(line.show("模型下载完成", 200));
  EXPECT_EQ(screen.lines(), std::vector<std::string>{"模型下载完成"});
  EXPECT_FALSE(screen.unknown_escape());
}

struct WidthCase {
  const char* name;
  std::string text;
  int columns;
};

void PrintTo(const WidthCase& row, std::ostream* out) { *out << row.name; }

class TerminalWidth : public ::testing::TestWithParam<WidthCase> {};

// The widths a Chinese Windows console (code page 936) gives: the East Asian
// ambiguous characters of the statuses take two columns there, as in a
// terminal set to treat them as wide. Counted as one, a status of four " · "
// fields wraps and every redraw leaves a fragment.
TEST_P(TerminalWidth, CountsColumnsAsAChineseConsoleDraws) {
  EXPECT_EQ(terminal_width(GetParam().text), GetParam().columns);
}

INSTANTIATE_TEST_SUITE_P(Cases, TerminalWidth,
                         ::testing::Values(WidthCase{"ascii", "abc", 3}, WidthCase{"han", "正在", 4},
                                           WidthCase{"full_width_punctuation", "（1/3）：", 9},
                                           WidthCase{"combining_accent_takes_none", "e\xcc\x81", 1},
                                           WidthCase{"middle_dot", "·", 2}, WidthCase{"ellipsis", "……", 4},
                                           WidthCase{"curly_quotes", "“x”", 5}, WidthCase{"degree_and_times", "°×", 4},
                                           WidthCase{"dash_and_arrow", "—→", 4},
                                           WidthCase{"download_status", "9% · 0.01/0.10 GiB · 10.0 MiB/秒", 34},
                                           // Shown as U+FFFD, itself ambiguous.
                                           WidthCase{"invalid_byte", "\xff", 2},
                                           // Double-byte in code page 936 as well.
                                           WidthCase{"accented_latin", "é", 2}, WidthCase{"plain_latin", "e", 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
