// The status of the unattended mode on a terminal: one line redrawn in place,
// as curl and wget draw their progress, with log lines printed above it.
// Gives the bytes to write (UTF-8); the caller writes them to standard error,
// and a log line to standard output between clear() and redraw().
#pragma once

#include <string>

namespace model_setup {

class StatusLine {
 public:
  // Replaces the shown status with `text`, cut to fit `columns` (the
  // terminal's width; 0 when unknown) so that it never wraps, which would
  // leave a stale copy above the line at the next redraw. The terminal may
  // have been narrowed since the last call: nothing is written past its edge.
  std::string show(const std::string& text, int columns);
  // Blanks the line and puts the cursor at its start.
  std::string clear(int columns);
  // Draws the last status again, after a log line was written, fitted anew.
  std::string redraw(int columns);
  // Puts the last status in full in place of its cut copy and ends the line,
  // so that the scrollback keeps the whole outcome and what follows (the
  // shell's prompt) starts below.
  std::string finish(int columns);

 private:
  std::string text_;     // the last status as given
  int shown_width_ = 0;  // of its fitted copy, in terminal columns
  bool drawn_ = false;
};

// The columns that `text` (UTF-8) takes on a terminal: 2 for East Asian wide
// and full-width characters, 0 for combining marks, 1 for the rest.
int terminal_width(const std::string& text);

}  // namespace model_setup
