// What the setup window shows, behind one small interface with one backend per
// toolkit (gtk_view.cpp, win32_view.cpp) and a console view for the
// unattended mode. A view knows nothing of models or downloads: ModelSetupApp
// decides what to show and when. Every call happens on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace model_setup {

// The question before a cancel, and its window's title.
inline constexpr const char* CANCEL_QUESTION = "确定要取消模型准备吗？已下载的部分会保留，下次可以继续。";
inline constexpr const char* CANCEL_QUESTION_TITLE = "取消模型准备";
inline constexpr const char* CANCEL_ANSWER_YES = "是";
inline constexpr const char* CANCEL_ANSWER_NO = "否";

class SetupView {
 public:
  virtual ~SetupView() = default;

  // What the view calls back: a press of the button (a click, or Space while
  // it has the focus); a request to close (the close box, Alt+F4, Esc; Ctrl+C
  // for the console view); and Enter anywhere else, which a view must never
  // turn into a press of the button by itself.
  struct Handlers {
    std::function<void()> button_pressed;
    std::function<void()> close_requested;
    std::function<void()> enter_pressed;
  };
  virtual void set_handlers(Handlers handlers) = 0;

  // Builds the widgets: fixed-size window with this title, heading,
  // description, status line, bar (indeterminate, animation started), log
  // group and the button ("取消", enabled).
  virtual void build(const std::string& title, const std::string& status) = 0;

  virtual void set_status(const std::string& text) = 0;
  // Indeterminate mode with the animation started at a 12 ms step.
  virtual void start_indeterminate() = 0;
  // Stops the animation and shows `percent` (already within 0..100).
  virtual void show_determinate(int percent) = 0;
  // Stops the animation; the bar keeps what it shows.
  virtual void stop_animation() = 0;
  // Appends one line and a line break at the end of the read-only log pane,
  // then scrolls so that the end is visible.
  virtual void append_log_line(const std::string& line) = 0;
  virtual void set_button(const std::string& text, bool enabled) = 0;
  // From now on the button is the default one: Enter presses it.
  virtual void make_button_default() = 0;

  // Asks CANCEL_QUESTION with the answers 是 and 否, 否 the default (Enter
  // and Esc answer 否); true only for 是. Timers keep firing while it is
  // open, and a close request meanwhile reaches the handler again. A view
  // with nobody to ask (the console: Ctrl+C is the user's decision) gives
  // true at once.
  virtual bool ask_cancel_confirmation() = 0;
  // Closes an open question as if 否 had been chosen: the work has ended and
  // there is nothing left to cancel.
  virtual void dismiss_cancel_confirmation() = 0;

  // What the desktop shows of the window beyond its content: the title, the
  // progress on its taskbar button (Windows), and a request for attention
  // once the run has ended, which the view makes only when the window is not
  // in front (a flashing taskbar button, the urgency hint).
  enum class TaskbarProgress { NoProgress, Indeterminate, Normal, Paused, Error };
  virtual void set_title(const std::string& title) = 0;
  virtual void set_taskbar_progress(TaskbarProgress state, int percent) = 0;
  virtual void request_attention() = 0;

  // A one-shot timer on the UI thread.
  virtual void schedule(int delay_ms, std::function<void()> callback) = 0;
  // Runs the event loop until destroy() has been called.
  virtual void run_event_loop() = 0;
  virtual void destroy() = 0;

  // True for a view without a window (the console view): once the outcome has
  // been handled the app closes it, as if "关闭" had been pressed.
  virtual bool closes_on_outcome() const { return false; }
};

// The toolkit window of this platform (GTK 3 on Linux, Win32 on Windows).
std::unique_ptr<SetupView> make_window_view();
// Log lines to standard output, status lines to standard error, Ctrl+C as the
// close request; no window.
std::unique_ptr<SetupView> make_console_view();

}  // namespace model_setup
