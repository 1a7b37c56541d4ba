// The status of the unattended mode on a terminal: one line redrawn in place,
// as curl and wget draw their progress, with log lines printed above it.
// Gives the bytes to write (UTF-8); the caller writes them to standard error,
// and a log line to standard output between clear() and redraw(). The line is
// erased with the VT sequence ERASE_LINE ("\r" then CSI K); the Windows
// console writer does the same with the console functions.
#pragma once

#include <string>

namespace model_setup {

class StatusLine {
 public:
  // Replaces the shown status with `text`, fitted to `columns` (the
  // terminal's width; 0 when unknown) by fit_status() so that it never wraps,
  // which would leave a stale copy above the line at the next redraw.
  std::string show(const std::string& text, int columns);
  // Erases the line and puts the cursor at its start.
  std::string clear();
  // Draws the last status again, after a log line was written, fitted anew.
  std::string redraw(int columns);
  // The end. With `keep` the last status is put in full in place of its
  // fitted copy and the line ended, so that the scrollback keeps the outcome;
  // without, the line is erased: the log lines above it said the outcome
  // already, and it would stand there twice.
  std::string finish(bool keep);

 private:
  std::string text_;  // the last status as given
  bool drawn_ = false;
};

inline constexpr const char* ERASE_LINE = "\r\x1b[K";

// `status` as one terminal line of at most `room` columns, control characters
// dropped and line breaks made spaces. What does not fit gives way in this
// order: the words before the first number (cut, with "…"), then whole
// " · " fields from the end, then characters from the end.
std::string fit_status(const std::string& status, int room);

// The columns that `text` (UTF-8) takes on a terminal: 2 for East Asian wide
// and full-width characters and for the ambiguous ones ("·", "…", "“"), which
// a Chinese console draws wide, 0 for combining marks, 1 for the rest.
int terminal_width(const std::string& text);

}  // namespace model_setup
