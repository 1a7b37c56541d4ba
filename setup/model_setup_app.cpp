#include "setup/model_setup_app.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "ai_runtime/ai_runtime.h"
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
                             std::optional<std::filesystem::path> previous_root, WorkFunction work,
                             ai_runtime::LogCallback log_copy)
    : session_(std::make_shared<SetupSession>()), view_(std::move(view)), status_(INITIAL_STATUS) {
  session_->copy_log_to(std::move(log_copy));
  view_->set_handlers({[this] { button_pressed(); }, [this] { close_requested(); }, [this] { enter_pressed(); }});
  title_ = shown_title_ = window_title();
  view_->build(title_, status_);
  set_taskbar(SetupView::TaskbarProgress::Indeterminate, 0);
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
      show_on_desktop(message.percent, message.text);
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
      view_->make_button_default();
      state_ = State::Ended;
      // The question asks about work that has ended.
      if (asking_) view_->dismiss_cancel_confirmation();
      set_title(title_);
      // A failure stays red on the taskbar button; the other ends clear it.
      if (result_ == Outcome::Failed)
        set_taskbar(SetupView::TaskbarProgress::Error, 100);
      else
        set_taskbar(SetupView::TaskbarProgress::NoProgress, 0);
      view_->request_attention();
      break;
  }
}

void ModelSetupApp::set_status(const std::string& text) {
  status_ = text;
  view_->set_status(text);
}

// While it downloads the title leads with the percent, so that a minimised
// window still tells how far it is; the taskbar button shows the same, paused
// while nothing arrives.
void ModelSetupApp::show_on_desktop(std::optional<int> percent, const std::string& status) {
  if (percent) last_percent_ = std::clamp(*percent, 0, 100);
  set_title(percent && !finished_ ? std::to_string(last_percent_) + "% · " + title_ : title_);
  if (ai_runtime::download_status_is_waiting(status))
    set_taskbar(SetupView::TaskbarProgress::Paused, last_percent_);
  else if (percent)
    set_taskbar(SetupView::TaskbarProgress::Normal, last_percent_);
  else
    set_taskbar(SetupView::TaskbarProgress::Indeterminate, 0);
}

void ModelSetupApp::set_taskbar(SetupView::TaskbarProgress state, int percent) {
  // Twice a second the same state: only a change goes to the desktop.
  if (state == taskbar_ && (percent == taskbar_percent_ || state == SetupView::TaskbarProgress::Indeterminate)) return;
  taskbar_ = state;
  taskbar_percent_ = percent;
  view_->set_taskbar_progress(state, percent);
}

void ModelSetupApp::set_title(const std::string& title) {
  if (title == shown_title_) return;
  shown_title_ = title;
  view_->set_title(title);
}

void ModelSetupApp::button_pressed() {
  if (state_ == State::Ended)
    close_window();
  else if (state_ == State::Working)
    cancel_if_confirmed();
  // Stopping: the button is disabled; a stray press changes nothing.
}

void ModelSetupApp::close_requested() {
  if (state_ == State::Working)
    cancel_if_confirmed();
  else
    cancel();
}

void ModelSetupApp::enter_pressed() {
  if (state_ == State::Ended) close_window();
}

void ModelSetupApp::cancel_if_confirmed() {
  if (asking_) return;
  asking_ = true;
  const bool confirmed = view_->ask_cancel_confirmation();
  asking_ = false;
  // The work may have ended, or the window closed, while the question was open.
  if (confirmed && state_ == State::Working) cancel();
}

void ModelSetupApp::cancel() {
  if (state_ == State::Closed) return;
  if (finished_) {
    close_window();
    return;
  }
  session_->request_cancel();
  // The last status received comes back with the outcome, also when the work
  // sends none after the cancel (it had ended already): an ended window
  // never says it is stopping.
  if (state_ == State::Working) held_status_ = status_;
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
