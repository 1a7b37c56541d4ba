/*
 * Turns the work's reports into queued messages for the UI and lets another thread wait for the
 * work to end. That end is a flag with its own mutex, apart from the Finish message, so waiting
 * for it takes nothing from the queue.
 */
#include "setup/setup_session.h"

namespace model_setup {

void SetupSession::log(const std::string& message) {
  if (log_copy_) log_copy_(message);
  // The outcome here is only a filler; it has meaning in a Finish message alone.
  messages_.put(SetupMessage{SetupMessage::Kind::Log, message, std::nullopt, Outcome::Ready});
}

void SetupSession::set_progress(std::optional<int> percent, const std::string& message) {
  messages_.put(SetupMessage{SetupMessage::Kind::Progress, message, percent, Outcome::Ready});
}

void SetupSession::finish(Outcome outcome) {
  messages_.put(SetupMessage{SetupMessage::Kind::Finish, {}, std::nullopt, outcome});
}

ai_runtime::LogCallback SetupSession::log_callback() {
  // Captures the bare pointer, so the session must outlive every callback it hands out.
  return [this](const std::string& line) { log(line); };
}

ai_runtime::ProgressCallback SetupSession::progress_callback() {
  return [this](std::optional<int> percent, const std::string& status) { set_progress(percent, status); };
}

ai_runtime::CancelledCallback SetupSession::cancelled_callback() {
  return [this] { return cancelled(); };
}

std::optional<SetupMessage> SetupSession::next_message() { return messages_.try_get(); }

void SetupSession::mark_work_done() {
  {
    std::lock_guard<std::mutex> lock(done_mutex_);
    work_done_ = true;
  }
  done_changed_.notify_all();
}

bool SetupSession::wait_work_done(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(done_mutex_);
  // The predicate covers work that ended before the wait began, as well as spurious wakeups.
  return done_changed_.wait_for(lock, limit, [this] { return work_done_; });
}

}  // namespace model_setup
