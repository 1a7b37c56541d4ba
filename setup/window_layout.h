// What both window backends show and the sizes they share, so that the GTK
// and the Win32 window cannot drift apart. Texts are UTF-8; sizes are pixels
// at 96 DPI.
#pragma once

#include <cstddef>
#include <string>

namespace model_setup::window_layout {

inline constexpr int WIDTH = 680;
inline constexpr int HEIGHT = 430;
inline constexpr int PADDING = 20;
// One step of the indeterminate bar's animation.
inline constexpr int ANIMATION_STEP_MS = 12;

inline constexpr const char* HEADING = "准备本地 AI 翻译模型";
inline constexpr const char* DESCRIPTION = "模型从国内魔搭下载，支持断点续传；主程序和桌面快捷方式已经安装完成。";
inline constexpr const char* LOG_GROUP_TITLE = "模型准备日志";
inline constexpr const char* CANCEL_BUTTON = "取消";

// The most of one log line the pane shows, in bytes of UTF-8. A single line
// of a megabyte (a server's page quoted in an error) kept the window from
// answering for seconds while the pane wrapped it; no one reads that much of
// one line in a pane, and the unattended mode still prints it whole.
inline constexpr std::size_t LOG_LINE_MAX_BYTES = 8 * 1024;
inline constexpr const char* LOG_LINE_CUT_MARK = "……";

// `line` as the pane shows it: cut after LOG_LINE_MAX_BYTES, at the start of
// a character, with the mark after it.
inline std::string log_line_for_pane(const std::string& line) {
  if (line.size() <= LOG_LINE_MAX_BYTES) return line;
  std::size_t end = LOG_LINE_MAX_BYTES;
  while (end > 0 && (static_cast<unsigned char>(line[end]) & 0xc0) == 0x80) --end;
  return line.substr(0, end) + LOG_LINE_CUT_MARK;
}

}  // namespace model_setup::window_layout
