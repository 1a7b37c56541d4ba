// ModelSetupApp: the setup tool's one window.
//
// The UI thread builds the view, runs its event loop, and alone calls poll()
// and cancel(). The work runs on a detached worker thread started as the last
// step of construction; it never touches the view and reports only through
// the session it shares with the window (setup_session.h). The thread holds
// its own share of the session and nothing of the app, so it may outlive the
// ModelSetupApp.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup/outcome.h"
#include "setup/setup_session.h"
#include "setup/setup_view.h"

namespace model_setup {

class ModelSetupApp {
 public:
  // What the worker thread runs; by default the preparation (worker.h) with a
  // ServerControl of `ollama_exe`. Tests inject their own to drive the window
  // without a preparation.
  using WorkFunction = std::function<void(SetupSession&)>;

  enum class State { Working, Stopping, Ended, Closed };

  // Builds the view, schedules the first poll 100 ms later, then starts the
  // worker on a detached thread.
  // `log_copy` also gets every log line, on the worker's thread (the log file).
  ModelSetupApp(std::unique_ptr<SetupView> view, std::filesystem::path ollama_exe,
                std::optional<std::filesystem::path> previous_root = std::nullopt, WorkFunction work = {},
                ai_runtime::LogCallback log_copy = {});
  ModelSetupApp(const ModelSetupApp&) = delete;
  ModelSetupApp& operator=(const ModelSetupApp&) = delete;

  void log(const std::string& message) { session_->log(message); }
  void set_progress(std::optional<int> percent, const std::string& message) {
    session_->set_progress(percent, message);
  }
  // Drains every pending message, then schedules the next poll.
  void poll();
  // Stops the preparation at once, or closes the window after the end.
  void cancel();
  // What the user's requests do: before the end the button and every close
  // request (close box, Alt+F4, Esc) ask first and cancel only on 是; Enter
  // does nothing until the end. After the end each of them closes the window.
  void button_pressed();
  void close_requested();
  void enter_pressed();
  // Runs the event loop until the window is closed; gives the outcome.
  Outcome run();
  // After run(): waits up to `limit` for the worker to end (its last act is
  // stopping the server it started). True when it ended.
  bool wait_for_worker(std::chrono::milliseconds limit) { return session_->wait_work_done(limit); }

  State state() const { return state_; }
  bool finished() const { return finished_; }
  Outcome result() const { return result_; }
  const std::string& status() const { return status_; }
  SetupSession& session() { return *session_; }

 private:
  void handle(const SetupMessage& message);
  void set_status(const std::string& text);
  void cancel_if_confirmed();
  void close_window();
  void show_on_desktop(std::optional<int> percent, const std::string& status);
  void set_taskbar(SetupView::TaskbarProgress state, int percent);
  void set_title(const std::string& title);

  std::shared_ptr<SetupSession> session_;
  std::unique_ptr<SetupView> view_;
  State state_ = State::Working;
  bool finished_ = false;
  Outcome result_ = Outcome::Ready;
  std::string status_;
  // The bar's mode is tracked here so that the views stay dumb: a second
  // "no percent" message must not restart a running animation.
  bool bar_animated_ = true;
  // The last status that arrived while Stopping, shown when the work ends.
  std::optional<std::string> held_status_;
  // The cancel question is open; a second request meanwhile asks nothing.
  bool asking_ = false;
  std::string title_;
  std::string shown_title_;
  SetupView::TaskbarProgress taskbar_ = SetupView::TaskbarProgress::NoProgress;
  int taskbar_percent_ = 0;
  int last_percent_ = 0;
};

// The window title with the product's version text.
std::string window_title();

}  // namespace model_setup
