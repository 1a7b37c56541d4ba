#include "setup/model_setup_app.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "setup/resources.h"
#include "setup/server_control.h"
#include "setup/worker.h"

namespace model_setup {

namespace {
constexpr int POLL_INTERVAL_MS = 100;
constexpr const char* INITIAL_STATUS = "正在检查本地环境...";
constexpr const char* STOPPING_STATUS = "正在停止模型准备...";
}  // namespace

std::string window_title() { return "Parlavo v" + product_version() + " · 翻译模型准备"; }

ModelSetupApp::ModelSetupApp(std::unique_ptr<SetupView> view, std::filesystem::path ollama_exe,
                             std::optional<std::filesystem::path> previous_root, WorkFunction work)
    : session_(std::make_shared<SetupSession>()), view_(std::move(view)), status_(INITIAL_STATUS) {
  view_->set_handlers({[this] { button_pressed(); }, [this] { cancel(); }});
  view_->build(window_title(), status_);
  view_->schedule(POLL_INTERVAL_MS, [this] { poll(); });

  if (!work) {
    work = [ollama_exe = std::move(ollama_exe), previous_root = std::move(previous_root)](SetupSession& session) {
      ServerControl server(session, ollama_exe);
      worker(session, server, previous_root);
    };
  }
  // The thread owns a share of the session and nothing of the app, so it may
  // run on after the window is gone; detached, it never keeps the process alive.
  std::thread([session = session_, work = std::move(work)] {
    try {
      work(*session);
    } catch (...) {
      // The work reports its own failures; nothing may escape a thread.
    }
    session->mark_work_done();
  }).detach();
}

void ModelSetupApp::poll() {
  if (state_ == State::Closed) return;
  while (auto message = session_->next_message()) handle(*message);
  if (finished_ && view_->closes_on_outcome()) {
    close_window();
    return;
  }
  view_->schedule(POLL_INTERVAL_MS, [this] { poll(); });
}

void ModelSetupApp::handle(const SetupMessage& message) {
  switch (message.kind) {
    case SetupMessage::Kind::Log:
      view_->append_log_line(message.text);
      break;
    case SetupMessage::Kind::Progress:
      // Once a stop is asked for, the work's statuses would tell the user it
      // still goes on: the stopping status stays until the outcome, which
      // then shows the last status that came meanwhile.
      if (state_ == State::Stopping)
        held_status_ = message.text;
      else
        set_status(message.text);
      if (!message.percent) {
        if (!bar_animated_) {
          view_->start_indeterminate();
          bar_animated_ = true;
        }
      } else {
        view_->show_determinate(std::clamp(*message.percent, 0, 100));
        bar_animated_ = false;
      }
      break;
    case SetupMessage::Kind::Finish:
      if (held_status_) set_status(*std::exchange(held_status_, std::nullopt));
      finished_ = true;
      result_ = message.outcome;
      view_->stop_animation();
      bar_animated_ = false;
      if (result_ == Outcome::Ready) view_->show_determinate(100);
      view_->set_button("关闭", true);
      state_ = State::Ended;
      break;
  }
}

void ModelSetupApp::set_status(const std::string& text) {
  status_ = text;
  view_->set_status(text);
}

void ModelSetupApp::button_pressed() {
  if (state_ == State::Ended)
    close_window();
  else if (state_ == State::Working)
    cancel();
  // Stopping: the button is disabled; a stray press changes nothing.
}

void ModelSetupApp::cancel() {
  if (state_ == State::Closed) return;
  if (finished_) {
    close_window();
    return;
  }
  session_->request_cancel();
  set_status(STOPPING_STATUS);
  view_->set_button("取消", false);
  state_ = State::Stopping;
}

void ModelSetupApp::close_window() {
  state_ = State::Closed;
  view_->destroy();
}

Outcome ModelSetupApp::run() {
  view_->run_event_loop();
  return result_;
}

}  // namespace model_setup
