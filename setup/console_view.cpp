// The console view of the unattended mode (--no-window): log lines to
// standard output, status lines to standard error (on a terminal one line
// redrawn in place), Ctrl+C as the close request, a plain timer loop on the
// main thread as the event loop.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "setup/console_io.h"
#include "setup/setup_view.h"
#include "setup/status_line.h"

#ifdef MODEL_SETUP_TEST_HOOKS
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"
#endif

namespace model_setup {

namespace {

using Clock = std::chrono::steady_clock;
// How often the loop looks for Ctrl+C between timers.
constexpr auto IDLE_STEP = std::chrono::milliseconds(20);
// With standard output piped (through tee, say) a log line may reach the
// terminal a moment after it was written, and would land on the status drawn
// meanwhile: the status waits this long after the last log line.
constexpr auto LOG_SETTLE = std::chrono::milliseconds(300);

class ConsoleView : public SetupView {
 public:
  void set_handlers(Handlers handlers) override { handlers_ = std::move(handlers); }

  void build(const std::string&, const std::string& status) override {
    install_interrupt_handler();
    on_terminal_ = standard_error_terminal_columns().has_value();
    log_on_terminal_ = standard_output_is_terminal();
    log_may_reach_terminal_ = log_on_terminal_ || standard_output_is_pipe();
    set_status(status);
  }

  // On a terminal one line redrawn in place; in a pipe or a file one line per
  // status, which is what a log reader wants.
  void set_status(const std::string& text) override {
    if (!on_terminal_) {
      write_standard_error(text + "\n");
      return;
    }
    status_text_ = text;
    if (Clock::now() < quiet_until_) {
      redraw_pending_ = true;
      return;
    }
    write_standard_error(status_line_.show(text, columns()));
  }
  void start_indeterminate() override {}
  void show_determinate(int) override {}
  void stop_animation() override {}
  void append_log_line(const std::string& line) override {
    // The log line goes where the status stood, and the status below it:
    // never on the status's terminal line, whichever stream is the terminal.
    // Into a file the log line never reaches the terminal: the status stays.
    const bool shares_terminal = on_terminal_ && log_may_reach_terminal_;
    if (shares_terminal) write_standard_error(status_line_.clear());
    write_standard_output(line + "\n");
    if (!shares_terminal) return;
    if (log_on_terminal_) {
      write_standard_error(status_line_.redraw(columns()));
    } else {
      quiet_until_ = Clock::now() + LOG_SETTLE;
      redraw_pending_ = true;
    }
  }
  void set_button(const std::string&, bool) override {}
  void make_button_default() override {}
  // Ctrl+C is the user's decision already: it cancels at once.
  bool ask_cancel_confirmation() override { return true; }
  void dismiss_cancel_confirmation() override {}
  void set_title(const std::string&) override {}
  void set_taskbar_progress(TaskbarProgress, int) override {}
  void request_attention() override {}

  void schedule(int delay_ms, std::function<void()> callback) override {
    timers_.emplace(Clock::now() + std::chrono::milliseconds(delay_ms), std::move(callback));
  }

  void run_event_loop() override {
    while (!destroyed_) {
      if (interrupt_requested() && handlers_.close_requested) handlers_.close_requested();
      if (destroyed_) break;
      auto now = Clock::now();
      if (redraw_pending_ && now >= quiet_until_) {
        redraw_pending_ = false;
        write_standard_error(status_line_.show(status_text_, columns()));
      }
      if (!timers_.empty() && timers_.begin()->first <= now) {
        auto callback = std::move(timers_.begin()->second);
        timers_.erase(timers_.begin());
        callback();
        continue;
      }
      auto wake = now + IDLE_STEP;
      if (!timers_.empty() && timers_.begin()->first < wake) wake = timers_.begin()->first;
      std::this_thread::sleep_until(wake);
    }
  }

  void destroy() override {
    // One final line: where the log lines reach the terminal, the last of
    // them says the outcome and the status goes; else the status stays.
    if (on_terminal_) {
      const bool keep = !log_may_reach_terminal_;
      // The status kept is the last one received, also when it waited for a
      // log line to settle and was never drawn.
      if (keep && redraw_pending_) write_standard_error(status_line_.show(status_text_, columns()));
      write_standard_error(status_line_.finish(keep));
    }
    destroyed_ = true;
  }
  bool closes_on_outcome() const override { return true; }

 private:
  // Asked anew each time: the terminal may be resized while the tool runs.
  static int columns() { return standard_error_terminal_columns().value_or(0); }

  bool interrupt_requested() {
    bool requested = take_interrupts() > 0;
#ifdef MODEL_SETUP_TEST_HOOKS
    // Tests of the Windows build cannot send Ctrl+C to a child under Wine:
    // the appearance of this file stands for one.
    if (!cancel_file_seen_) {
      if (auto file = ai_runtime::test_hook_value("PARLAVO_TEST_CANCEL_FILE")) {
        if (ai_runtime::is_regular_file(ai_runtime::path_from_utf8(*file))) {
          cancel_file_seen_ = true;
          requested = true;
        }
      }
    }
#endif
    return requested;
  }

  Handlers handlers_;
  bool on_terminal_ = false;
  bool log_on_terminal_ = false;
  bool log_may_reach_terminal_ = false;
  StatusLine status_line_;
  std::string status_text_;
  Clock::time_point quiet_until_{};
  bool redraw_pending_ = false;
  std::multimap<Clock::time_point, std::function<void()>> timers_;
  bool destroyed_ = false;
#ifdef MODEL_SETUP_TEST_HOOKS
  bool cancel_file_seen_ = false;
#endif
};

}  // namespace

std::unique_ptr<SetupView> make_console_view() { return std::make_unique<ConsoleView>(); }

}  // namespace model_setup
