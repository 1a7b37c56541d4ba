// ModelSetupApp: the setup tool's one window and the state its two threads
// share.
//
// The UI thread builds the view, runs its event loop, and alone calls poll()
// and cancel(). The preparation runs on a detached worker thread started as
// the last step of construction; it never touches the view and reports only
// through the message queue (log, progress, exactly one finish). Cancellation
// travels the other way through cancel_event, which only the UI thread sets.
//
// What both threads use lives in a SetupSession held by shared_ptr, so the
// worker may outlive the ModelSetupApp (a user who closes at once ends the
// process while the worker still stops the server).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "setup/message_queue.h"
#include "ai_runtime/process.h"
#include "setup/outcome.h"
#include "setup/setup_view.h"

namespace model_setup {

namespace fs = std::filesystem;

// One message from the work to the window.
struct SetupMessage {
  enum class Kind { Log, Progress, Finish };
  Kind kind = Kind::Log;
  std::string text;            // Log: the line; Progress: the status text
  std::optional<int> percent;  // Progress: none means no measurable progress
  Outcome outcome = Outcome::Ready;  // Finish
};

// The state shared by the UI thread and the worker, and the worker's own
// operations (the preparation, the server control, the reuse of earlier
// locations). Everything here but cancel() runs on the worker thread or is
// safe from any thread (log, set_progress, finish, cancelled).
class SetupSession {
 public:
  SetupSession(fs::path ollama_exe, std::optional<fs::path> previous_root);

  const fs::path ollama_exe;
  const std::optional<fs::path> previous_root;
  std::atomic<bool> cancel_event{false};
  MessageQueue<SetupMessage> messages;
  // The server this tool started; only the worker thread touches it.
  std::optional<ai_runtime::ChildProcess> server_process;

  void log(const std::string& message);
  void set_progress(std::optional<int> percent, const std::string& message);
  void finish(Outcome outcome);
  bool cancelled() const { return cancel_event.load(); }

  // The callbacks handed to the runtime library.
  ai_runtime::LogCallback log_callback();
  ai_runtime::ProgressCallback progress_callback();
  ai_runtime::CancelledCallback cancelled_callback();

  // The preparation sequence (worker.cpp).
  void worker();
  // The failed outcome's lines and status, before its finish.
  void fail(const std::string& reason);
  // Server control (server_control.cpp).
  void start_server();
  void verify_model();
  void stop_server();
  // Reuse of earlier model locations (reuse.cpp).
  bool migrate_previous_model();
  void move_previous_download();
  bool repair_current_model();

  // Called by the worker thread when its work function has returned.
  void mark_work_done();
  // Waits up to `limit` for mark_work_done(); true when it happened.
  bool wait_work_done(std::chrono::milliseconds limit);

 private:
  std::mutex done_mutex_;
  std::condition_variable done_changed_;
  bool work_done_ = false;
};

class ModelSetupApp {
 public:
  // What the worker thread runs; by default SetupSession::worker. Tests inject
  // their own to drive the window without a preparation.
  using WorkFunction = std::function<void(SetupSession&)>;

  enum class State { Working, Stopping, Ended, Closed };

  // Builds the view, schedules the first poll 100 ms later, then starts the
  // worker on a detached thread.
  ModelSetupApp(std::unique_ptr<SetupView> view, fs::path ollama_exe,
                std::optional<fs::path> previous_root = std::nullopt, WorkFunction work = {});
  ModelSetupApp(const ModelSetupApp&) = delete;
  ModelSetupApp& operator=(const ModelSetupApp&) = delete;

  void log(const std::string& message) { session_->log(message); }
  void set_progress(std::optional<int> percent, const std::string& message) {
    session_->set_progress(percent, message);
  }
  // Drains every pending message, then schedules the next poll.
  void poll();
  // The button's action while it reads "取消", and the close request always.
  void cancel();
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
  void button_pressed();
  void close_window();

  std::shared_ptr<SetupSession> session_;
  std::unique_ptr<SetupView> view_;
  State state_ = State::Working;
  bool finished_ = false;
  Outcome result_ = Outcome::Ready;
  std::string status_;
  // The bar's mode is tracked here so that the views stay dumb: a second
  // "no percent" message must not restart a running animation.
  bool bar_animated_ = true;
};

// The window title with the product's version text.
std::string window_title();

}  // namespace model_setup
