// SetupSession: the channel between the setup tool's two threads, and all
// they share.
//
// The worker reports only through it (log, set_progress, exactly one finish)
// and tests cancelled() at its fixed points; the UI thread alone takes the
// messages and asks for cancellation, which is never withdrawn. The worker's
// thread holds the session by shared_ptr, so that it may outlive the window
// (a user who closes at once ends the process while the worker still stops
// the server); it marks its end here, and the entry point may wait for that.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "ai_runtime/ai_runtime.h"
#include "setup/message_queue.h"
#include "setup/outcome.h"

namespace model_setup {

// One message from the work to the window.
struct SetupMessage {
  enum class Kind { Log, Progress, Finish };
  Kind kind = Kind::Log;
  std::string text;                  // Log: the line; Progress: the status text
  std::optional<int> percent;        // Progress: none means no measurable progress
  Outcome outcome = Outcome::Ready;  // Finish
};

class SetupSession {
 public:
  SetupSession() = default;
  SetupSession(const SetupSession&) = delete;
  SetupSession& operator=(const SetupSession&) = delete;

  // From any thread; never block.
  void log(const std::string& message);
  void set_progress(std::optional<int> percent, const std::string& message);
  void finish(Outcome outcome);
  bool cancelled() const { return cancel_event_.load(); }
  // The bytes the download added to the model file in this run, for the log
  // file's closing line.
  void add_fetched_bytes(std::uint64_t bytes) { fetched_bytes_.fetch_add(bytes); }
  std::uint64_t fetched_bytes() const { return fetched_bytes_.load(); }
  // Every log line goes to `copy` too, on the thread that logs it; set before
  // the work starts.
  void copy_log_to(ai_runtime::LogCallback copy) { log_copy_ = std::move(copy); }

  // The callbacks handed to the runtime library.
  ai_runtime::LogCallback log_callback();
  ai_runtime::ProgressCallback progress_callback();
  ai_runtime::CancelledCallback cancelled_callback();

  // UI thread: the oldest message not yet taken, without waiting; none when
  // there is none.
  std::optional<SetupMessage> next_message();
  // UI thread: from now on cancelled() is true.
  void request_cancel() { cancel_event_.store(true); }

  // Called by the worker thread when its work function has returned.
  void mark_work_done();
  // Waits up to `limit` for mark_work_done(); true when it happened.
  bool wait_work_done(std::chrono::milliseconds limit);

 private:
  std::atomic<bool> cancel_event_{false};
  std::atomic<std::uint64_t> fetched_bytes_{0};
  ai_runtime::LogCallback log_copy_;
  MessageQueue<SetupMessage> messages_;
  std::mutex done_mutex_;
  std::condition_variable done_changed_;
  bool work_done_ = false;
};

}  // namespace model_setup
