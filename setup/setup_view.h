// What the setup window shows, behind one small interface with one backend per
// toolkit (gtk_view.cpp, win32_view.cpp) and a console view for the
// unattended mode. A view knows nothing of models or downloads: ModelSetupApp
// decides what to show and when. Every call happens on the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace model_setup {

class SetupView {
 public:
  virtual ~SetupView() = default;

  // What the view calls back: a press of the button, and the window manager's
  // close request (the close box; Ctrl+C for the console view).
  struct Handlers {
    std::function<void()> button_pressed;
    std::function<void()> close_requested;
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
