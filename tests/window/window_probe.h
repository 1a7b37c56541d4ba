// Looks at the harness's own window from inside its process, as far as the
// toolkit lets a program read another part of itself: what the log pane holds,
// whether its end is in view, whether it is read-only and wraps, and whether
// the window can be resized. The harness prints the findings for the window
// tests, which cannot read text from outside.
#pragma once

#include <string>

namespace window_probe {

struct LogPaneState {
  bool found = false;
  std::string text;  // line breaks as "\n", whatever the toolkit stores
  bool end_visible = false;
  bool read_only = false;
  bool wraps = false;
  bool window_resizable = true;
  int pane_height = 0;  // the pane's visible height in pixels
};

// Scrolls the log pane to its top, as a user reading old lines would.
void scroll_log_to_top();
LogPaneState read_log_pane();
// The name a screen reader gives the log pane: on Win32 the text of the static
// label right before it in the z-order, on GTK its accessible name when an
// accessible relation to a label says the same.
std::string log_pane_label();
// Which control of the window has the keyboard focus: "button", "log" or
// "none" (then Windows turns Enter and Esc into system keys of the window,
// which no dialog key handling sees).
std::string focused_control();

}  // namespace window_probe
