// Win32 side of the window probe: finds the thread's top-level window and its
// EDIT child through the window list, as any other program could.
#include <windows.h>

#include <string>

#include "ai_runtime/platform/text.h"
#include "tests/window/window_probe.h"

namespace window_probe {
namespace {

// Finds a window and its EDIT control with enumeration callbacks, then reads or scrolls the
// control through window messages and styles. A callback gets the address of the caller's HWND in
// its LPARAM, stores the first match there and returns FALSE to stop; a null handle therefore
// means no match. Only windows of the calling thread are enumerated, so calls must come from the
// thread that created the window.
BOOL CALLBACK find_window(HWND window, LPARAM found) {
  if (!IsWindowVisible(window)) return TRUE;
  *reinterpret_cast<HWND*>(found) = window;
  return FALSE;
}

BOOL CALLBACK find_edit(HWND control, LPARAM found) {
  wchar_t class_name[32] = {};
  GetClassNameW(control, class_name, 32);
  if (lstrcmpiW(class_name, L"EDIT") != 0) return TRUE;
  *reinterpret_cast<HWND*>(found) = control;
  return FALSE;
}

HWND toplevel_window() {
  HWND found = nullptr;
  EnumThreadWindows(GetCurrentThreadId(), find_window, reinterpret_cast<LPARAM>(&found));
  return found;
}

HWND log_edit(HWND window) {
  HWND found = nullptr;
  // EnumChildWindows also descends into nested children, so the control need not be a direct
  // child.
  if (window != nullptr) EnumChildWindows(window, find_edit, reinterpret_cast<LPARAM>(&found));
  return found;
}

}  // namespace

void scroll_log_to_top() {
  HWND edit = log_edit(toplevel_window());
  if (edit != nullptr) SendMessageW(edit, WM_VSCROLL, SB_TOP, 0);
}

LogPaneState read_log_pane() {
  LogPaneState state;
  HWND window = toplevel_window();
  HWND edit = log_edit(window);
  if (edit == nullptr) return state;
  state.found = true;
  const LONG_PTR window_style = GetWindowLongPtrW(window, GWL_STYLE);
  state.window_resizable = (window_style & (WS_THICKFRAME | WS_MAXIMIZEBOX)) != 0;
  const int length = GetWindowTextLengthW(edit);
  // The extra element holds the terminator that GetWindowTextW writes; the resize then drops it.
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(edit, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  std::wstring plain;
  // Edit controls break lines with CR LF; dropping CR lets the text compare equal to lines joined
  // by LF alone.
  for (wchar_t c : text) {
    if (c != L'\r') plain.push_back(c);
  }
  state.text = ai_runtime::wide_to_utf8(plain);
  RECT pane{};
  GetWindowRect(edit, &pane);
  state.pane_height = pane.bottom - pane.top;
  const LONG_PTR style = GetWindowLongPtrW(edit, GWL_STYLE);
  state.read_only = (style & ES_READONLY) != 0;
  // A multiline edit wraps only when neither horizontal scrolling style is set.
  state.wraps = (style & (ES_AUTOHSCROLL | WS_HSCROLL)) == 0 && (style & ES_MULTILINE) != 0;
  SCROLLINFO info{};
  info.cbSize = sizeof(info);
  info.fMask = SIF_ALL;
  if (GetScrollInfo(edit, SB_VERT, &info) && info.nMax > static_cast<int>(info.nPage)) {
    // nMax is inclusive, hence the minus one: with nMax 99 and nPage 10, nPos 90 reaches 99 and
    // counts as the end, while 89 reaches 98.
    state.end_visible = info.nPos + static_cast<int>(info.nPage) - 1 >= info.nMax;
  }
  return state;
}

std::string log_pane_label() {
  HWND edit = log_edit(toplevel_window());
  // The label is the sibling directly before the edit in Z order, so a control placed between them
  // yields an empty result.
  HWND before = edit != nullptr ? GetWindow(edit, GW_HWNDPREV) : nullptr;
  if (before == nullptr) return {};
  wchar_t class_name[32] = {};
  GetClassNameW(before, class_name, 32);
  if (lstrcmpiW(class_name, L"STATIC") != 0) return {};
  const int length = GetWindowTextLengthW(before);
  std::wstring text(static_cast<size_t>(length) + 1, L'\0');
  GetWindowTextW(before, text.data(), length + 1);
  text.resize(static_cast<size_t>(length));
  return ai_runtime::wide_to_utf8(text);
}

std::string focused_control() {
  // GetFocus sees only the calling thread's queue; focus held elsewhere reads as "none".
  HWND focus = GetFocus();
  if (focus == nullptr) return "none";
  wchar_t class_name[32] = {};
  GetClassNameW(focus, class_name, 32);
  if (lstrcmpiW(class_name, L"BUTTON") == 0) return "button";
  if (lstrcmpiW(class_name, L"EDIT") == 0) return "log";
  return "other";
}

}  // namespace window_probe
