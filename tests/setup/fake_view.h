// A SetupView that records every call as a line of text, so tests can state
// what the window was told to show and in which order.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "setup/setup_view.h"

namespace model_setup_test {

struct FakeViewRecord {
  std::vector<std::string> calls;
  std::vector<int> scheduled_delays;
  std::vector<std::function<void()>> pending_timers;
  model_setup::SetupView::Handlers handlers;
  std::string title;
  bool destroyed = false;
  bool closes_on_outcome = false;
  // What the desktop shows beyond the window's content: title, taskbar and
  // attention calls, apart from `calls`.
  std::vector<std::string> desktop_calls;
  // The answers ask_cancel_confirmation() gives, first to last; 否 when none
  // is left. `on_question` runs while the question is open.
  std::vector<bool> answers;
  std::function<void()> on_question;
  int questions = 0;

  // Fires the timers pending now (not the ones they schedule).
  void fire_timers() {
    auto timers = std::move(pending_timers);
    pending_timers.clear();
    for (auto& timer : timers) timer();
  }
  void clear() { calls.clear(); }
};

class FakeView : public model_setup::SetupView {
 public:
  explicit FakeView(std::shared_ptr<FakeViewRecord> record) : record_(std::move(record)) {}

  void set_handlers(Handlers handlers) override { record_->handlers = std::move(handlers); }
  void build(const std::string& title, const std::string& status) override {
    record_->title = title;
    record_->calls.push_back("build:" + status);
  }
  void set_status(const std::string& text) override { record_->calls.push_back("status:" + text); }
  void start_indeterminate() override { record_->calls.push_back("indeterminate"); }
  void show_determinate(int percent) override { record_->calls.push_back("determinate:" + std::to_string(percent)); }
  void stop_animation() override { record_->calls.push_back("stop"); }
  void append_log_line(const std::string& line) override { record_->calls.push_back("log:" + line); }
  void set_button(const std::string& text, bool enabled) override {
    record_->calls.push_back("button:" + text + (enabled ? ":on" : ":off"));
  }
  void make_button_default() override { record_->calls.push_back("button:default"); }
  bool ask_cancel_confirmation() override {
    ++record_->questions;
    record_->calls.push_back("ask");
    if (record_->on_question) record_->on_question();
    if (record_->answers.empty()) return false;
    const bool answer = record_->answers.front();
    record_->answers.erase(record_->answers.begin());
    return answer;
  }
  void dismiss_cancel_confirmation() override { record_->calls.push_back("dismiss"); }
  void set_title(const std::string& title) override { record_->desktop_calls.push_back("title:" + title); }
  void set_taskbar_progress(TaskbarProgress state, int percent) override {
    static const char* const names[] = {"none", "indeterminate", "normal", "paused", "error"};
    record_->desktop_calls.push_back(std::string("taskbar:") + names[static_cast<int>(state)] + ":" +
                                     std::to_string(percent));
  }
  void request_attention() override { record_->desktop_calls.push_back("attention"); }
  void schedule(int delay_ms, std::function<void()> callback) override {
    record_->scheduled_delays.push_back(delay_ms);
    record_->pending_timers.push_back(std::move(callback));
  }
  void run_event_loop() override {
    while (!record_->destroyed && !record_->pending_timers.empty()) record_->fire_timers();
  }
  void destroy() override {
    record_->destroyed = true;
    record_->calls.push_back("destroy");
  }
  bool closes_on_outcome() const override { return record_->closes_on_outcome; }

 private:
  std::shared_ptr<FakeViewRecord> record_;
};

}  // namespace model_setup_test
