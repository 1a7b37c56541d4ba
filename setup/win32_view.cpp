// The setup window on Win32: a fixed window of 680x430 client pixels at
// 96 DPI, scaled to the monitor's DPI (per-monitor aware through the
// application manifest, which also selects the comctl32 v6 controls), with
// the heading, the description, the status line, the progress bar, the log
// group and the button, as SetupView describes them. Wide-character API only.
#include <windows.h>

#include <commctrl.h>
#include <shobjidl.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "ai_runtime/platform/text.h"
#include "setup/setup_view.h"
#include "setup/window_layout.h"

#ifdef MODEL_SETUP_TEST_HOOKS
#include <cstdio>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/test_hooks.h"
#endif

namespace model_setup {
namespace {

constexpr int CLIENT_WIDTH = window_layout::WIDTH;
constexpr int CLIENT_HEIGHT = window_layout::HEIGHT;
constexpr int PROGRESS_HEIGHT = 18;
constexpr int BUTTON_WIDTH = 88;
constexpr int BUTTON_HEIGHT = 28;
constexpr UINT MARQUEE_STEP_MS = window_layout::ANIMATION_STEP_MS;
constexpr DWORD WINDOW_STYLE = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
constexpr DWORD WINDOW_EX_STYLE = WS_EX_CONTROLPARENT;
constexpr UINT_PTR FIRST_TIMER_ID = 100;
// Below the scheduled calls' ids: the timer that appends the rest of a burst.
constexpr UINT_PTR LOG_FLUSH_TIMER_ID = 1;
// About a thousand log lines: one append of this many characters keeps the
// window answering within a fraction of a second, also under Wine.
constexpr std::size_t LOG_SLICE_CHARS = 32 * 1024;
// Not IDOK (1) nor IDCANCEL (2): the dialog manager sends those for Enter
// and Esc, and the button must not be pressed by either during the work.
constexpr int BUTTON_ID = 100;
// The application icon in version.rc.in.
constexpr int APP_ICON_ID = 1;
constexpr COLORREF DESCRIPTION_COLOUR = RGB(0x55, 0x55, 0x55);

const wchar_t WINDOW_CLASS[] = L"ParlavoModelSetupWindow";
const wchar_t HEADING_FONT_FAMILY[] = L"Microsoft YaHei UI";

// Newer DPI functions, looked up at run time so that the tool still starts
// where user32 lacks them (before Windows 10 1607).
struct DpiFunctions {
  using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
  using GetDpiForSystemFn = UINT(WINAPI*)();
  using AdjustWindowRectExForDpiFn = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  using SystemParametersInfoForDpiFn = BOOL(WINAPI*)(UINT, UINT, PVOID, UINT, UINT);

  GetDpiForWindowFn get_dpi_for_window = nullptr;
  GetDpiForSystemFn get_dpi_for_system = nullptr;
  AdjustWindowRectExForDpiFn adjust_window_rect_ex_for_dpi = nullptr;
  SystemParametersInfoForDpiFn system_parameters_info_for_dpi = nullptr;

  DpiFunctions() {
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (user32 == nullptr) return;
    get_dpi_for_window =
        reinterpret_cast<GetDpiForWindowFn>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForWindow")));
    get_dpi_for_system =
        reinterpret_cast<GetDpiForSystemFn>(reinterpret_cast<void*>(GetProcAddress(user32, "GetDpiForSystem")));
    adjust_window_rect_ex_for_dpi = reinterpret_cast<AdjustWindowRectExForDpiFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "AdjustWindowRectExForDpi")));
    system_parameters_info_for_dpi = reinterpret_cast<SystemParametersInfoForDpiFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "SystemParametersInfoForDpi")));
  }
};

// Test builds write every call to the taskbar button and every flash to the
// file named by PARLAVO_TEST_TASKBAR_LOG, one line each: Wine shows no
// taskbar, so the window tests read what the window asked of it.
void record_desktop_call([[maybe_unused]] const std::string& line) {
#ifdef MODEL_SETUP_TEST_HOOKS
  const auto file = ai_runtime::test_hook_value("PARLAVO_TEST_TASKBAR_LOG");
  if (!file) return;
  FILE* out = _wfopen(ai_runtime::path_from_utf8(*file).c_str(), L"ab");
  if (out == nullptr) return;
  std::fputs((line + "\n").c_str(), out);
  std::fclose(out);
#endif
}

// The multi-line log pane asks the dialog manager for every key, and then
// turns Esc into WM_CLOSE and Enter into IDOK of its own, and keeps Tab:
// answering for it that it wants only arrows and characters leaves Tab, Esc
// and Enter to IsDialogMessage, as for any other control.
LRESULT CALLBACK log_pane_proc(HWND pane, UINT message, WPARAM wparam, LPARAM lparam, UINT_PTR, DWORD_PTR) {
  if (message == WM_GETDLGCODE) return DLGC_WANTARROWS | DLGC_WANTCHARS;
  return DefSubclassProc(pane, message, wparam, lparam);
}

// Where the question's dialog is, for dismiss_cancel_confirmation().
HRESULT CALLBACK question_callback(HWND dialog, UINT notification, WPARAM, LPARAM, LONG_PTR data) {
  auto* question_window = reinterpret_cast<HWND*>(data);
  if (notification == TDN_CREATED) *question_window = dialog;
  if (notification == TDN_DESTROYED) *question_window = nullptr;
  return S_OK;
}

using TaskDialogIndirectFn = HRESULT(WINAPI*)(const TASKDIALOGCONFIG*, int*, int*, BOOL*);

// TaskDialogIndirect is in comctl32 version 6 only (the manifest asks for
// it); without it the plain message box asks, in the system's language.
TaskDialogIndirectFn task_dialog_function() {
  HMODULE comctl = GetModuleHandleW(L"comctl32.dll");
  if (comctl == nullptr) return nullptr;
  return reinterpret_cast<TaskDialogIndirectFn>(reinterpret_cast<void*>(GetProcAddress(comctl, "TaskDialogIndirect")));
}

const DpiFunctions& dpi_functions() {
  static const DpiFunctions functions;
  return functions;
}

UINT screen_dpi() {
  HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : 96;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

UINT system_dpi() {
  if (dpi_functions().get_dpi_for_system != nullptr) return dpi_functions().get_dpi_for_system();
  return screen_dpi();
}

UINT window_dpi(HWND window) {
  if (window != nullptr && dpi_functions().get_dpi_for_window != nullptr) {
    const UINT dpi = dpi_functions().get_dpi_for_window(window);
    if (dpi != 0) return dpi;
  }
  return system_dpi();
}

// A GDI font owned by one object, deleted with it.
class ScopedFont {
 public:
  ScopedFont() = default;
  explicit ScopedFont(HFONT font) : font_(font) {}
  ScopedFont(const ScopedFont&) = delete;
  ScopedFont& operator=(const ScopedFont&) = delete;
  ScopedFont(ScopedFont&& other) noexcept : font_(std::exchange(other.font_, nullptr)) {}
  ScopedFont& operator=(ScopedFont&& other) noexcept {
    if (this != &other) reset(std::exchange(other.font_, nullptr));
    return *this;
  }
  ~ScopedFont() { reset(); }
  void reset(HFONT font = nullptr) {
    if (font_ != nullptr) DeleteObject(font_);
    font_ = font;
  }
  HFONT get() const { return font_; }

 private:
  HFONT font_ = nullptr;
};

int font_line_height(HWND window, HFONT font) {
  HDC dc = GetDC(window);
  if (dc == nullptr) return 16;
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return metrics.tmHeight + metrics.tmExternalLeading;
}

// Height of `text` wrapped to `width` pixels in `font`.
int wrapped_text_height(HWND window, HFONT font, const std::wstring& text, int width) {
  HDC dc = GetDC(window);
  if (dc == nullptr) return 16;
  HGDIOBJ old = SelectObject(dc, font);
  RECT rect{0, 0, width, 0};
  DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &rect,
            DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return rect.bottom - rect.top;
}

int text_width(HWND window, HFONT font, const std::wstring& text) {
  HDC dc = GetDC(window);
  if (dc == nullptr) return 0;
  HGDIOBJ old = SelectObject(dc, font);
  SIZE size{};
  GetTextExtentPoint32W(dc, text.c_str(), static_cast<int>(text.size()), &size);
  SelectObject(dc, old);
  ReleaseDC(window, dc);
  return size.cx;
}

// Bare line feeds become CR LF, which the EDIT control needs for a line break.
std::wstring with_crlf(const std::wstring& text) {
  std::wstring out;
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == L'\n' && (i == 0 || text[i - 1] != L'\r')) out.push_back(L'\r');
    out.push_back(text[i]);
  }
  return out;
}

class Win32SetupView final : public SetupView {
 public:
  Win32SetupView() {
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
    InitCommonControlsEx(&controls);
    instance_ = GetModuleHandleW(nullptr);
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32SetupView::window_proc;
    window_class.hInstance = instance_;
    window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    window_class.hIcon = load_app_icon(GetSystemMetrics(SM_CXICON));
    window_class.hIconSm = load_app_icon(GetSystemMetrics(SM_CXSMICON));
    window_class.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    window_class.lpszClassName = WINDOW_CLASS;
    // A second view in the same process finds the class already there.
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
      throw std::runtime_error("无法打开模型准备窗口：窗口类注册失败。");
    }
    // The taskbar button's progress is a COM object of the shell.
    com_ready_ = SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    taskbar_created_message_ = RegisterWindowMessageW(L"TaskbarButtonCreated");
  }
  Win32SetupView(const Win32SetupView&) = delete;
  Win32SetupView& operator=(const Win32SetupView&) = delete;

  ~Win32SetupView() override {
    if (window_ != nullptr) {
      HWND window = window_;
      quit_on_destroy_ = false;
      DestroyWindow(window);
    }
    if (taskbar_ != nullptr) taskbar_->Release();
    if (com_ready_) CoUninitialize();
  }

  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

  void build(const std::string& title, const std::string& status) override {
    dpi_ = system_dpi();
    RECT frame = window_rect_for_client(dpi_);
    window_ = CreateWindowExW(WINDOW_EX_STYLE, WINDOW_CLASS, ai_runtime::utf8_to_wide(title).c_str(), WINDOW_STYLE,
                              CW_USEDEFAULT, CW_USEDEFAULT, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                              nullptr, instance_, this);
    if (window_ == nullptr) throw std::runtime_error("无法打开模型准备窗口。");
    // The monitor the window landed on may differ from the system's DPI.
    const UINT actual_dpi = window_dpi(window_);
    if (actual_dpi != dpi_) {
      dpi_ = actual_dpi;
      frame = window_rect_for_client(dpi_);
      SetWindowPos(window_, nullptr, 0, 0, frame.right - frame.left, frame.bottom - frame.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    centre_on_monitor();
    create_fonts();

    const DWORD child = WS_CHILD | WS_VISIBLE;
    heading_ = make_child(L"STATIC", ai_runtime::utf8_to_wide(window_layout::HEADING).c_str(),
                          child | SS_LEFT | SS_NOPREFIX, 0);
    description_ = make_child(L"STATIC", ai_runtime::utf8_to_wide(window_layout::DESCRIPTION).c_str(),
                              child | SS_LEFT | SS_NOPREFIX, 0);
    status_ = make_child(L"STATIC", ai_runtime::utf8_to_wide(status).c_str(),
                         child | SS_LEFT | SS_NOPREFIX | SS_EDITCONTROL, 0);
    progress_ = make_child(PROGRESS_CLASSW, L"", child, 0);
    SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
    // The group's title is a static label right before the pane in the
    // z-order, which is where a screen reader looks for the pane's name; the
    // frame itself has no text and comes after both, clipped around them.
    log_label_ = make_child(L"STATIC", ai_runtime::utf8_to_wide(window_layout::LOG_GROUP_TITLE).c_str(),
                            child | SS_LEFT | SS_NOPREFIX, 0);
    log_ = make_child(L"EDIT", L"",
                      child | WS_VSCROLL | WS_TABSTOP | ES_MULTILINE | ES_READONLY | ES_AUTOVSCROLL | ES_LEFT,
                      WS_EX_CLIENTEDGE);
    SetWindowSubclass(log_, log_pane_proc, 0, 0);
    log_group_ = make_child(L"BUTTON", L"", child | BS_GROUPBOX | WS_CLIPSIBLINGS, 0);
    // The log keeps every line: lift the EDIT control's 32K default limit.
    SendMessageW(log_, EM_SETLIMITTEXT, 0, 0);
    // Not the default button while the work runs: Enter must not cancel.
    button_ = make_child(L"BUTTON", ai_runtime::utf8_to_wide(window_layout::CANCEL_BUTTON).c_str(),
                         child | WS_TABSTOP | BS_PUSHBUTTON, 0, BUTTON_ID);
    apply_fonts();
    layout();
    start_indeterminate();

    ShowWindow(window_, SW_SHOWNORMAL);
    // Once, as it opens: an installer's window that started it may be in front.
    SetForegroundWindow(window_);
    focus_ = button_;
    SetFocus(button_);
    UpdateWindow(window_);
    // Where the shell has the taskbar ready already, no TaskbarButtonCreated
    // may follow.
    connect_taskbar();
  }

  void set_status(const std::string& text) override {
    if (status_ == nullptr) return;
    const std::wstring wide = ai_runtime::utf8_to_wide(text);
    SetWindowTextW(status_, wide.c_str());
    // A wrapped failure text may need another line; the twice-a-second
    // download status keeps its height and moves nothing.
    RECT status_rect{};
    GetWindowRect(status_, &status_rect);
    if (wrapped_text_height(window_, message_font_.get(), wide, status_rect.right - status_rect.left) !=
        status_rect.bottom - status_rect.top) {
      layout();
    }
  }

  void start_indeterminate() override {
    if (progress_ == nullptr || marquee_) return;
    const LONG_PTR style = GetWindowLongPtrW(progress_, GWL_STYLE);
    SetWindowLongPtrW(progress_, GWL_STYLE, style | PBS_MARQUEE);
    SendMessageW(progress_, PBM_SETMARQUEE, TRUE, MARQUEE_STEP_MS);
    marquee_ = true;
  }

  void show_determinate(int percent) override {
    if (progress_ == nullptr) return;
    stop_animation();
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    SendMessageW(progress_, PBM_SETRANGE32, 0, 100);
    SendMessageW(progress_, PBM_SETPOS, percent, 0);
    // The same position as before the marquee sends no repaint, and the
    // stopped marquee's block would stay on screen.
    InvalidateRect(progress_, nullptr, TRUE);
  }

  void stop_animation() override {
    if (progress_ == nullptr || !marquee_) return;
    SendMessageW(progress_, PBM_SETMARQUEE, FALSE, 0);
    const LONG_PTR style = GetWindowLongPtrW(progress_, GWL_STYLE);
    SetWindowLongPtrW(progress_, GWL_STYLE, style & ~static_cast<LONG_PTR>(PBS_MARQUEE));
    marquee_ = false;
    InvalidateRect(progress_, nullptr, TRUE);
  }

  // Lines that arrive during a timer's callback (the poll's tick) are
  // gathered and go in as one append, with redraw suspended, when it returns:
  // appending each on its own, with redraw on, costs time that grows with the
  // pane's length, and a burst of lines froze the window for minutes.
  void append_log_line(const std::string& line) override {
    if (log_ == nullptr) return;
    pending_log_ += with_crlf(ai_runtime::utf8_to_wide(window_layout::log_line_for_pane(line))) + L"\r\n";
    if (!in_timer_) flush_log();
  }

  void set_button(const std::string& text, bool enabled) override {
    if (button_ == nullptr) return;
    SetWindowTextW(button_, ai_runtime::utf8_to_wide(text).c_str());
    if (!enabled) {
      // A disabled control loses the focus and the window keeps none: Enter
      // and Esc would then reach no control. The log pane takes it meanwhile,
      // and also where the window gets it back on its next activation.
      if (GetFocus() == button_ || focus_ == button_) button_lent_focus_ = true;
      if (GetFocus() == button_) SetFocus(log_);
      if (focus_ == button_) focus_ = log_;
      EnableWindow(button_, FALSE);
      return;
    }
    EnableWindow(button_, TRUE);
    if (!button_lent_focus_) return;
    button_lent_focus_ = false;
    // Back on the button, now that it works again; a window not in front
    // gets it there at its next activation.
    if (GetFocus() == log_) SetFocus(button_);
    if (focus_ == log_ || focus_ == nullptr) focus_ = button_;
  }

  void make_button_default() override {
    if (button_ == nullptr) return;
    SendMessageW(button_, BM_SETSTYLE, BS_DEFPUSHBUTTON, TRUE);
  }

  bool ask_cancel_confirmation() override {
    if (window_ == nullptr) return false;
    const std::wstring question = ai_runtime::utf8_to_wide(CANCEL_QUESTION);
    const std::wstring caption = ai_runtime::utf8_to_wide(CANCEL_QUESTION_TITLE);
    const std::wstring yes = ai_runtime::utf8_to_wide(CANCEL_ANSWER_YES);
    const std::wstring no = ai_runtime::utf8_to_wide(CANCEL_ANSWER_NO);
    int answer = IDNO;
    if (TaskDialogIndirectFn task_dialog = task_dialog_function()) {
      const TASKDIALOG_BUTTON buttons[] = {{IDYES, yes.c_str()}, {IDNO, no.c_str()}};
      TASKDIALOGCONFIG config{};
      config.cbSize = sizeof(config);
      config.hwndParent = window_;
      config.hInstance = instance_;
      // Esc answers 否 as well.
      config.dwFlags = TDF_ALLOW_DIALOG_CANCELLATION | TDF_POSITION_RELATIVE_TO_WINDOW;
      config.pszWindowTitle = caption.c_str();
      config.pszMainIcon = TD_WARNING_ICON;
      config.pszContent = question.c_str();
      config.cButtons = 2;
      config.pButtons = buttons;
      config.nDefaultButton = IDNO;
      config.pfCallback = question_callback;
      config.lpCallbackData = reinterpret_cast<LONG_PTR>(&question_window_);
      if (FAILED(task_dialog(&config, &answer, nullptr, nullptr))) answer = IDNO;
    } else {
      answer = MessageBoxW(window_, question.c_str(), caption.c_str(), MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
    }
    question_window_ = nullptr;
    return answer == IDYES;
  }

  void dismiss_cancel_confirmation() override {
    if (question_window_ != nullptr) PostMessageW(question_window_, TDM_CLICK_BUTTON, IDNO, 0);
  }

  void set_title(const std::string& title) override {
    if (window_ != nullptr) SetWindowTextW(window_, ai_runtime::utf8_to_wide(title).c_str());
  }

  void set_taskbar_progress(TaskbarProgress state, int percent) override {
    taskbar_state_ = state;
    taskbar_percent_ = percent;
    apply_taskbar_progress();
  }

  void request_attention() override {
    if (window_ == nullptr) return;
    // The cancel question in front counts as the window in front: the user
    // is looking at it, and it closes now that the run ended. (The task
    // dialog is not always the window's owned one, as under Wine.)
    HWND front = GetForegroundWindow();
    if (front != nullptr && (front == window_ || front == question_window_ || GetWindow(front, GW_OWNER) == window_ ||
                             GetAncestor(front, GA_ROOTOWNER) == window_)) {
      return;
    }
    FLASHWINFO flash{};
    flash.cbSize = sizeof(flash);
    flash.hwnd = window_;
    // Until the user brings the window to the front.
    flash.dwFlags = FLASHW_ALL | FLASHW_TIMERNOFG;
    FlashWindowEx(&flash);
    record_desktop_call("FlashWindowEx FLASHW_ALL|FLASHW_TIMERNOFG");
  }

  void schedule(int delay_ms, std::function<void()> callback) override {
    if (window_ == nullptr) return;
    const UINT_PTR id = next_timer_id_++;
    timers_[id] = std::move(callback);
    SetTimer(window_, id, delay_ms < USER_TIMER_MINIMUM ? USER_TIMER_MINIMUM : static_cast<UINT>(delay_ms), nullptr);
  }

  void run_event_loop() override {
    if (window_ == nullptr) return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      // Tab, Enter and Space reach the button as in a dialog.
      if (window_ != nullptr && IsDialogMessageW(window_, &message)) continue;
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }

  void destroy() override {
    if (window_ != nullptr) DestroyWindow(window_);
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<Win32SetupView*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self == nullptr) return DefWindowProcW(window, message, wparam, lparam);
    return self->handle(window, message, wparam, lparam);
  }

  LRESULT handle(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == taskbar_created_message_ && taskbar_created_message_ != 0) {
      connect_taskbar();
      return 0;
    }
    switch (message) {
      case WM_ACTIVATE:
        // As a dialog does: the focus goes back where it was, and at first
        // to the button; the window itself never keeps it.
        if (LOWORD(wparam) == WA_INACTIVE) {
          HWND focused = GetFocus();
          if (focused != nullptr && IsChild(window, focused)) focus_ = focused;
        } else if (focus_ != nullptr && IsWindow(focus_)) {
          // A disabled control cannot take the focus: the pane takes it.
          SetFocus(IsWindowEnabled(focus_) ? focus_ : log_);
        }
        return 0;
      case WM_CLOSE:
        // The window stays; whether it goes is the handler's decision.
        if (handlers_.close_requested) handlers_.close_requested();
        return 0;
      case WM_COMMAND:
        // Enter (IDOK) and Esc (IDCANCEL) from the dialog manager.
        if (LOWORD(wparam) == IDOK && lparam == 0) {
          if (handlers_.enter_pressed) handlers_.enter_pressed();
          return 0;
        }
        if (LOWORD(wparam) == IDCANCEL && lparam == 0) {
          if (handlers_.close_requested) handlers_.close_requested();
          return 0;
        }
        if (LOWORD(wparam) == BUTTON_ID && HIWORD(wparam) == BN_CLICKED) {
          // Enter reaches here through the dialog manager even while the
          // button is disabled; a disabled button does nothing.
          if (button_ != nullptr && IsWindowEnabled(button_) && handlers_.button_pressed) {
            handlers_.button_pressed();
          }
          return 0;
        }
        break;
      case WM_TIMER: {
        const UINT_PTR id = wparam;
        KillTimer(window, id);
        if (id == LOG_FLUSH_TIMER_ID) {
          flush_log();
          return 0;
        }
        auto found = timers_.find(id);
        if (found == timers_.end()) return 0;
        // The callback may schedule again or destroy the window; take it first.
        std::function<void()> callback = std::move(found->second);
        timers_.erase(found);
        in_timer_ = true;
        if (callback) callback();
        in_timer_ = false;
        flush_log();
        return 0;
      }
      case WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wparam);
        HWND control = reinterpret_cast<HWND>(lparam);
        if (control == log_) {
          // A read-only EDIT asks here too; it stays a white text pane.
          SetTextColor(dc, GetSysColor(COLOR_WINDOWTEXT));
          SetBkColor(dc, GetSysColor(COLOR_WINDOW));
          return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_WINDOW));
        }
        SetTextColor(dc, control == description_ ? DESCRIPTION_COLOUR : GetSysColor(COLOR_WINDOWTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
      }
      case WM_DPICHANGED: {
        dpi_ = HIWORD(wparam);
        const RECT* suggested = reinterpret_cast<const RECT*>(lparam);
        create_fonts();
        apply_fonts();
        SetWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        layout();
        return 0;
      }
      case WM_DESTROY:
        for (const auto& [id, callback] : timers_) KillTimer(window, id);
        timers_.clear();
        window_ = heading_ = description_ = status_ = progress_ = log_group_ = log_label_ = log_ = button_ = nullptr;
        focus_ = nullptr;
        marquee_ = false;
        if (quit_on_destroy_) PostQuitMessage(0);
        return 0;
      case WM_NCDESTROY:
        SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  // One append of the gathered lines. A burst larger than one slice goes in
  // slice by slice on a timer, whose messages come after input: a click is
  // answered between two slices, not after the whole burst.
  void flush_log() {
    if (log_ == nullptr || pending_log_.empty()) {
      pending_log_.clear();
      return;
    }
    std::size_t slice = pending_log_.size();
    if (slice > LOG_SLICE_CHARS) {
      const std::size_t line_end = pending_log_.rfind(L'\n', LOG_SLICE_CHARS);
      slice = line_end == std::wstring::npos ? LOG_SLICE_CHARS : line_end + 1;
    }
    const std::wstring text = pending_log_.substr(0, slice);
    pending_log_.erase(0, slice);
    SendMessageW(log_, WM_SETREDRAW, FALSE, 0);
    const LRESULT length = SendMessageW(log_, WM_GETTEXTLENGTH, 0, 0);
    SendMessageW(log_, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
    SendMessageW(log_, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    SendMessageW(log_, WM_SETREDRAW, TRUE, 0);
    if (!pending_log_.empty()) SetTimer(window_, LOG_FLUSH_TIMER_ID, USER_TIMER_MINIMUM, nullptr);
    // Scrolls even when the user had scrolled up: the newest line is what
    // tells them what the preparation is doing.
    SendMessageW(log_, EM_SCROLLCARET, 0, 0);
    RedrawWindow(log_, nullptr, nullptr, RDW_ERASE | RDW_FRAME | RDW_INVALIDATE);
  }

  int scale(int pixels) const { return MulDiv(pixels, static_cast<int>(dpi_), 96); }

  HICON load_app_icon(int size) const {
    HICON icon = static_cast<HICON>(
        LoadImageW(instance_, MAKEINTRESOURCEW(APP_ICON_ID), IMAGE_ICON, size, size, LR_DEFAULTCOLOR | LR_SHARED));
    return icon != nullptr ? icon : LoadIconW(nullptr, IDI_APPLICATION);
  }

  // In the middle of the work area of the monitor it opened on, as installer
  // pages open.
  void centre_on_monitor() {
    HMONITOR monitor = MonitorFromWindow(window_, MONITOR_DEFAULTTOPRIMARY);
    MONITORINFO info{};
    info.cbSize = sizeof(info);
    RECT frame{};
    if (monitor == nullptr || !GetMonitorInfoW(monitor, &info) || !GetWindowRect(window_, &frame)) return;
    const RECT& area = info.rcWork;
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = area.left + std::max(0, static_cast<int>((area.right - area.left - width) / 2));
    const int y = area.top + std::max(0, static_cast<int>((area.bottom - area.top - height) / 2));
    SetWindowPos(window_, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }

  void connect_taskbar() {
    if (window_ == nullptr || !com_ready_) return;
    if (taskbar_ == nullptr) {
      ITaskbarList3* taskbar = nullptr;
      if (FAILED(CoCreateInstance(CLSID_TaskbarList, nullptr, CLSCTX_INPROC_SERVER, IID_ITaskbarList3,
                                  reinterpret_cast<void**>(&taskbar)))) {
        return;
      }
      if (FAILED(taskbar->HrInit())) {
        taskbar->Release();
        return;
      }
      taskbar_ = taskbar;
    }
    apply_taskbar_progress();
  }

  // Without the shell's object (before the button exists) the state waits
  // here and is applied when it comes.
  void apply_taskbar_progress() {
    static const struct {
      TBPFLAG flag;
      const char* name;
    } states[] = {{TBPF_NOPROGRESS, "TBPF_NOPROGRESS"},
                  {TBPF_INDETERMINATE, "TBPF_INDETERMINATE"},
                  {TBPF_NORMAL, "TBPF_NORMAL"},
                  {TBPF_PAUSED, "TBPF_PAUSED"},
                  {TBPF_ERROR, "TBPF_ERROR"}};
    const auto& state = states[static_cast<int>(taskbar_state_)];
    const bool has_value = taskbar_state_ == TaskbarProgress::Normal || taskbar_state_ == TaskbarProgress::Paused ||
                           taskbar_state_ == TaskbarProgress::Error;
    if (taskbar_ != nullptr && window_ != nullptr) {
      taskbar_->SetProgressState(window_, state.flag);
      if (has_value) taskbar_->SetProgressValue(window_, static_cast<ULONGLONG>(taskbar_percent_), 100);
    }
    record_desktop_call(std::string("SetProgressState ") + state.name);
    if (has_value) record_desktop_call("SetProgressValue " + std::to_string(taskbar_percent_) + " 100");
  }

  RECT window_rect_for_client(UINT dpi) const {
    RECT rect{0, 0, MulDiv(CLIENT_WIDTH, static_cast<int>(dpi), 96), MulDiv(CLIENT_HEIGHT, static_cast<int>(dpi), 96)};
    if (dpi_functions().adjust_window_rect_ex_for_dpi != nullptr) {
      dpi_functions().adjust_window_rect_ex_for_dpi(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE, dpi);
    } else {
      AdjustWindowRectEx(&rect, WINDOW_STYLE, FALSE, WINDOW_EX_STYLE);
    }
    return rect;
  }

  HWND make_child(const wchar_t* window_class, const wchar_t* text, DWORD style, DWORD ex_style, int id = 0) {
    HWND control = CreateWindowExW(ex_style, window_class, text, style, 0, 0, 10, 10, window_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
    if (control == nullptr) throw std::runtime_error("无法打开模型准备窗口。");
    return control;
  }

  void create_fonts() {
    heading_font_.reset(CreateFontW(-MulDiv(14, static_cast<int>(dpi_), 72), 0, 0, 0, FW_BOLD, FALSE, FALSE, FALSE,
                                    DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                    DEFAULT_PITCH | FF_DONTCARE, HEADING_FONT_FAMILY));
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof(metrics);
    bool have_metrics = false;
    if (dpi_functions().system_parameters_info_for_dpi != nullptr) {
      have_metrics = dpi_functions().system_parameters_info_for_dpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics,
                                                                    0, dpi_) != FALSE;
    }
    if (!have_metrics && SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0) != FALSE) {
      // These metrics are for the system's DPI; bring them to the window's.
      metrics.lfMessageFont.lfHeight =
          MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi_), static_cast<int>(system_dpi()));
      have_metrics = true;
    }
    if (have_metrics) {
      message_font_.reset(CreateFontIndirectW(&metrics.lfMessageFont));
    } else {
      message_font_.reset(CreateFontW(-MulDiv(9, static_cast<int>(dpi_), 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                                      DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                                      DEFAULT_PITCH | FF_DONTCARE, HEADING_FONT_FAMILY));
    }
  }

  void apply_fonts() {
    if (heading_ == nullptr) return;
    SendMessageW(heading_, WM_SETFONT, reinterpret_cast<WPARAM>(heading_font_.get()), TRUE);
    for (HWND control : {description_, status_, log_group_, log_label_, log_, button_}) {
      SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(message_font_.get()), TRUE);
    }
  }

  static std::wstring window_text(HWND control) {
    const int length = GetWindowTextLengthW(control);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    GetWindowTextW(control, text.data(), length + 1);
    text.resize(static_cast<size_t>(length));
    return text;
  }

  // Rows from top to bottom in 96-DPI pixels scaled to the window's DPI; the
  // log group takes what the other rows leave.
  void layout() {
    if (window_ == nullptr || heading_ == nullptr) return;
    RECT client{};
    GetClientRect(window_, &client);
    const int padding = scale(window_layout::PADDING);
    const int left = padding;
    const int width = (client.right - client.left) - 2 * padding;
    const int bottom = (client.bottom - client.top) - padding;
    int y = padding;

    const int heading_height = font_line_height(window_, heading_font_.get());
    MoveWindow(heading_, left, y, width, heading_height, TRUE);
    y += heading_height + scale(5);

    const int description_height = wrapped_text_height(window_, message_font_.get(), window_text(description_), width);
    MoveWindow(description_, left, y, width, description_height, TRUE);
    y += description_height + scale(16);

    const int button_height = scale(BUTTON_HEIGHT);
    const int button_width = scale(BUTTON_WIDTH);
    const int group_bottom = bottom - button_height - scale(12);
    const int line_height = font_line_height(window_, message_font_.get());
    const int frame = scale(2);

    // However many lines the status takes, the log group keeps its caption
    // and three lines of the pane (the last line shown is the empty one after
    // the newest line's break): the status is cut instead.
    const int least_group = line_height + scale(8) + 3 * line_height + scale(8) + frame;
    const int status_room = group_bottom - least_group - scale(14) - scale(PROGRESS_HEIGHT) - scale(8) - y;
    const int status_height =
        std::max(line_height,
                 std::min(wrapped_text_height(window_, message_font_.get(), window_text(status_), width), status_room));
    MoveWindow(status_, left, y, width, status_height, TRUE);
    y += status_height + scale(8);

    MoveWindow(progress_, left, y, width, scale(PROGRESS_HEIGHT), TRUE);
    y += scale(PROGRESS_HEIGHT) + scale(14);

    MoveWindow(button_, left + width - button_width, bottom - button_height, button_width, button_height, TRUE);

    MoveWindow(log_group_, left, y, width, group_bottom - y, TRUE);
    // Where the group box would draw its own title.
    const int label_width = text_width(window_, message_font_.get(), window_text(log_label_)) + scale(4);
    MoveWindow(log_label_, left + scale(8), y, label_width, line_height, TRUE);

    // The group's caption takes the top line; the frame line itself needs a
    // couple of pixels at the right and the bottom to stay visible.
    const int pane_top = y + line_height + scale(8);
    const int pane_left = left + scale(8);
    const int pane_right = left + width - frame;
    const int pane_bottom = group_bottom - frame - scale(8);
    MoveWindow(log_, pane_left, pane_top, pane_right - pane_left, pane_bottom - pane_top, TRUE);
  }

  HINSTANCE instance_ = nullptr;
  Handlers handlers_;
  HWND window_ = nullptr;
  HWND heading_ = nullptr;
  HWND description_ = nullptr;
  HWND status_ = nullptr;
  HWND progress_ = nullptr;
  HWND log_group_ = nullptr;
  HWND log_label_ = nullptr;
  HWND log_ = nullptr;
  // The control that had the focus when the window was last deactivated.
  HWND focus_ = nullptr;
  HWND question_window_ = nullptr;
  // The button was disabled while it had the focus (or was to get it back):
  // the focus returns to it when it is enabled again.
  bool button_lent_focus_ = false;
  bool com_ready_ = false;
  UINT taskbar_created_message_ = 0;
  ITaskbarList3* taskbar_ = nullptr;
  TaskbarProgress taskbar_state_ = TaskbarProgress::NoProgress;
  int taskbar_percent_ = 0;
  HWND button_ = nullptr;
  ScopedFont heading_font_;
  ScopedFont message_font_;
  UINT dpi_ = 96;
  bool marquee_ = false;
  bool quit_on_destroy_ = true;
  bool in_timer_ = false;
  std::wstring pending_log_;
  std::map<UINT_PTR, std::function<void()>> timers_;
  UINT_PTR next_timer_id_ = FIRST_TIMER_ID;
};

}  // namespace

std::unique_ptr<SetupView> make_window_view() { return std::make_unique<Win32SetupView>(); }

}  // namespace model_setup
