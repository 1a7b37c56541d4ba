// The window's state machine, driven through a recording view and with the
// worker replaced by a function that does nothing.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "setup/model_setup_app.h"
#include "tests/setup/fake_view.h"

namespace {

using model_setup::ModelSetupApp;
using model_setup::Outcome;
using model_setup_test::FakeView;
using model_setup_test::FakeViewRecord;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// An app over a recording view, with time in the test's hands: messages put into the app or its
// session wait until tick() runs the pending poll. The record is shared between the test and the
// view the app owns, so the test reads and steers the view from outside.
struct Harness {
  // Must stay declared before app: members are initialised in declaration order, and app's
  // initialiser already passes this record to the FakeView.
  std::shared_ptr<FakeViewRecord> view = std::make_shared<FakeViewRecord>();
  ModelSetupApp app;

  // The default worker sends nothing and reports no outcome, so the messages come from the test's
  // thread alone and their order is fixed.
  explicit Harness(ModelSetupApp::WorkFunction work = [](model_setup::SetupSession&) {})
      : app(std::make_unique<FakeView>(view), "ollama.exe", std::nullopt, std::move(work)) {
    // Drops the "build:" call of the constructor, so tests list only what follows. The title, the
    // delays and the desktop calls are kept.
    view->clear();
  }
  // One timer tick: the pending poll runs.
  void tick() { view->fire_timers(); }
};

TEST(SetupAppTest, ConstructionBuildsTheWindowAndSchedulesTheFirstPoll) {
  auto view = std::make_shared<FakeViewRecord>();
  // Built without the Harness, which would clear the very call that is checked next.
  ModelSetupApp app(std::make_unique<FakeView>(view), "ollama.exe", std::nullopt, [](model_setup::SetupSession&) {});
  EXPECT_THAT(view->calls, ElementsAre("build:正在检查本地环境..."));
  EXPECT_THAT(view->title, ::testing::StartsWith("Parlavo v"));
  EXPECT_THAT(view->title, ::testing::EndsWith(" · 翻译模型准备"));
  EXPECT_THAT(view->scheduled_delays, ElementsAre(100));
  EXPECT_EQ(app.state(), ModelSetupApp::State::Working);
  EXPECT_EQ(app.status(), "正在检查本地环境...");
}

struct ProgressCase {
  const char* name;
  std::vector<std::optional<int>> percents;  // each sent with status "s"
  std::vector<std::string> expected;
};

class ProgressTest : public ::testing::TestWithParam<ProgressCase> {};

TEST_P(ProgressTest, BarFollowsTheMessages) {
  Harness h;
  // The messages queue up and one tick handles them together, so the expected list is the sum of
  // the calls for the whole sequence.
  for (const auto& percent : GetParam().percents) h.app.set_progress(percent, "s");
  h.tick();
  EXPECT_THAT(h.view->calls, ElementsAreArray(GetParam().expected));
}

// Percents outside 0 to 100 are clamped: 150 shows 100 and -5 shows 0. In the last case the first
// "none" after 10 restarts the animation, and the second finds it running and sends just the
// status.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressTest,
    ::testing::Values(ProgressCase{"ClampsAbove", {150}, {"status:s", "determinate:100"}},
                      ProgressCase{"ClampsBelow", {-5}, {"status:s", "determinate:0"}},
                      ProgressCase{"KeepsValue", {42}, {"status:s", "determinate:42"}},
                      // The bar starts animated: no restart for the first or a second "none".
                      ProgressCase{
                          "IndeterminateTwiceKeepsAnimation", {std::nullopt, std::nullopt}, {"status:s", "status:s"}},
                      ProgressCase{"DeterminateThenNoneRestartsAnimation",
                                   {10, std::nullopt, std::nullopt},
                                   {"status:s", "determinate:10", "status:s", "indeterminate", "status:s"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupAppTest, MessagesAreHandledInOrderAtTheTickAndThePollIsRescheduled) {
  Harness h;
  // Log lines and progress share one queue: the progress put between two lines must also be shown
  // between them.
  h.app.log("一");
  h.app.set_progress(5, "下载中");
  h.app.log("二");
  EXPECT_TRUE(h.view->calls.empty()) << "nothing is shown before the tick";
  h.tick();
  EXPECT_THAT(h.view->calls, ElementsAre("log:一", "status:下载中", "determinate:5", "log:二"));
  // The first 100 comes from construction, the second from the tick, whose poll schedules its
  // successor. fire_timers() leaves that one pending for the next tick.
  EXPECT_THAT(h.view->scheduled_delays, ElementsAre(100, 100));
}

struct FinishCase {
  Outcome outcome;
  std::vector<std::string> expected;
};

class FinishTest : public ::testing::TestWithParam<FinishCase> {};

TEST_P(FinishTest, FinishRecordsResultAndTurnsButtonIntoClose) {
  Harness h;
  h.app.set_progress(0, "结束");
  // The outcome goes through the session, as a worker would report it, and takes effect at the
  // tick, after the progress queued before it.
  h.app.session().finish(GetParam().outcome);
  h.tick();
  std::vector<std::string> expected = {"status:结束", "determinate:0"};
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  EXPECT_THAT(h.view->calls, ElementsAreArray(expected));
  EXPECT_TRUE(h.app.finished());
  EXPECT_EQ(h.app.result(), GetParam().outcome);
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Ended);
}

// Ready alone fills the bar; a cancelled or failed run leaves it where the last message put it,
// here at 0.
INSTANTIATE_TEST_SUITE_P(Codes, FinishTest,
                         ::testing::Values(FinishCase{Outcome::Ready,
                                                      {"stop", "determinate:100", "button:关闭:on", "button:default"}},
                                           FinishCase{Outcome::Cancelled, {"stop", "button:关闭:on", "button:default"}},
                                           FinishCase{Outcome::Failed, {"stop", "button:关闭:on", "button:default"}}));

TEST(SetupAppTest, CloseBoxBeforeTheEndCancelsAndAgainOnlyRepeatsTheStatus) {
  Harness h;
  // The yes must be queued, since the fake answers no when its list is empty.
  h.view->answers = {true};
  h.view->handlers.close_requested();
  EXPECT_TRUE(h.app.session().cancelled());
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Stopping);
  EXPECT_FALSE(h.view->destroyed);
  // The stop is shown at once, without a tick, and the button is disabled. The window stays open
  // because the worker has yet to report its outcome.
  EXPECT_THAT(h.view->calls, ElementsAre("ask", "status:正在停止模型准备...", "button:取消:off"));
  h.view->clear();
  // Cancelling is already under way, so there is no second question: an "ask" would appear in the
  // calls compared below.
  h.view->handlers.close_requested();
  EXPECT_THAT(h.view->calls, ElementsAre("status:正在停止模型准备...", "button:取消:off"));
  EXPECT_FALSE(h.view->destroyed);
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Stopping);
}

TEST(SetupAppTest, ButtonCancelsWhileWorkingAndClosesAfterTheEnd) {
  Harness h;
  h.view->answers = {true};
  h.view->handlers.button_pressed();
  EXPECT_TRUE(h.app.session().cancelled());
  EXPECT_FALSE(h.view->destroyed);
  h.app.session().finish(Outcome::Cancelled);
  h.tick();
  EXPECT_THAT(h.view->calls, Contains("button:关闭:on")) << "the disabled Cancel becomes an enabled Close";
  // The same handler that asked to cancel now closes the window, because the tick above moved the
  // app to its ended state.
  h.view->handlers.button_pressed();
  EXPECT_TRUE(h.view->destroyed);
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Closed);
}

// Every way to cancel asks first; only 是 cancels, and 否 leaves the window
// exactly as it was.
struct QuestionCase {
  const char* name;
  // The lambdas below capture nothing, so they convert to a plain function pointer; they reach the
  // app through the handlers it stored in the record.
  void (*request)(FakeViewRecord&);
  // Doubles as the expected value of cancelled(): yes must cancel, no must not.
  bool answer;
};

class CancelQuestionTest : public ::testing::TestWithParam<QuestionCase> {};

TEST_P(CancelQuestionTest, OnlyYesCancels) {
  Harness h;
  h.view->answers = {GetParam().answer};
  GetParam().request(*h.view);
  EXPECT_EQ(h.view->questions, 1);
  EXPECT_EQ(h.app.session().cancelled(), GetParam().answer);
  if (GetParam().answer) {
    EXPECT_EQ(h.app.state(), ModelSetupApp::State::Stopping);
  } else {
    EXPECT_EQ(h.app.state(), ModelSetupApp::State::Working);
    // The question is the sole call, so neither the status line nor the button was touched.
    EXPECT_THAT(h.view->calls, ElementsAre("ask"));
    EXPECT_EQ(h.app.status(), "正在检查本地环境...");
  }
  EXPECT_FALSE(h.view->destroyed);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CancelQuestionTest,
    ::testing::Values(QuestionCase{"ButtonYes", [](FakeViewRecord& v) { v.handlers.button_pressed(); }, true},
                      QuestionCase{"ButtonNo", [](FakeViewRecord& v) { v.handlers.button_pressed(); }, false},
                      QuestionCase{"CloseYes", [](FakeViewRecord& v) { v.handlers.close_requested(); }, true},
                      QuestionCase{"CloseNo", [](FakeViewRecord& v) { v.handlers.close_requested(); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SetupAppTest, EnterNeverCancelsAndClosesOnlyAfterTheEnd) {
  Harness h;
  // A yes lies ready, so if Enter did ask, the session would be cancelled and the checks below
  // would fail.
  h.view->answers = {true};
  h.view->handlers.enter_pressed();
  EXPECT_EQ(h.view->questions, 0);
  EXPECT_FALSE(h.app.session().cancelled());
  EXPECT_TRUE(h.view->calls.empty());
  h.app.session().finish(Outcome::Ready);
  h.tick();
  h.view->handlers.enter_pressed();
  EXPECT_TRUE(h.view->destroyed);
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Closed);
}

TEST(SetupAppTest, ASecondRequestWhileTheQuestionIsOpenAsksNothingMore) {
  Harness h;
  h.view->answers = {false, false};
  // Runs inside ask_cancel_confirmation(), while the first request is still on the stack, as a
  // modal dialog with its own event loop allows. If the nested request asked again, this callback
  // would run again and nest without end.
  h.view->on_question = [&] { h.view->handlers.close_requested(); };
  h.view->handlers.button_pressed();
  EXPECT_EQ(h.view->questions, 1);
  EXPECT_FALSE(h.app.session().cancelled());
}

// The order is: close request, question opens, the outcome arrives and is handled by the nested
// tick, the question is dismissed, and then the fake still returns yes. That late yes finds the
// app ended and must be ignored, or a finished run would be marked as cancelled.
TEST(SetupAppTest, TheEndWhileTheQuestionIsOpenDismissesItAndYesThenCancelsNothing) {
  Harness h;
  h.view->answers = {true};
  h.view->on_question = [&] {
    // The question's own loop keeps polling: the work ends meanwhile.
    h.app.session().finish(Outcome::Ready);
    h.tick();
  };
  h.view->handlers.close_requested();
  EXPECT_THAT(h.view->calls, Contains("dismiss"));
  EXPECT_FALSE(h.app.session().cancelled());
  EXPECT_EQ(h.app.state(), ModelSetupApp::State::Ended);
  EXPECT_FALSE(h.view->destroyed) << "the answer to a dismissed question closes nothing";
  EXPECT_EQ(h.app.result(), Outcome::Ready);
}

// The title and the taskbar button follow the download; a waiting link shows
// as paused; the end clears them (red for a failure) and asks for attention.
TEST(SetupAppTest, TitleAndTaskbarFollowTheDownloadAndTheEnd) {
  Harness h;
  // The Harness clears only the main calls, so earlier desktop calls are dropped here.
  h.view->desktop_calls.clear();
  // The plain title, kept because the percent is put in front of it and taken away again.
  const std::string title = h.view->title;
  h.app.set_progress(std::nullopt, "正在启动本地 AI 服务...");
  h.app.set_progress(7, "正在从魔搭下载翻译模型... 7%");
  h.app.set_progress(7, "正在从魔搭下载翻译模型... 7%");
  // The percent is passed just as for 7 and 9; the stalled text inside the status is what makes
  // the taskbar show paused.
  h.app.set_progress(
      8, std::string("正在从魔搭下载翻译模型... 8% · ") + ai_runtime::DOWNLOAD_STALLED_TEXT + "，已等待 5 秒……");
  h.app.set_progress(std::nullopt, std::string("第 1 次下载中断，5 ") + ai_runtime::DOWNLOAD_RETRY_WAIT_TEXT);
  h.app.set_progress(9, "正在从魔搭下载翻译模型... 9%");
  h.app.set_progress(std::nullopt, "模型下载完成，正在注册到 Ollama...");
  h.tick();
  // Desktop calls are made only for a change. The opening "none" and the repeated 7 add nothing.
  // The wait for a retry takes the percent out of the title but leaves the taskbar paused at 8, so
  // it adds one call. The final "none" is no such wait, so the taskbar turns indeterminate.
  EXPECT_THAT(h.view->desktop_calls, ElementsAre("title:7% · " + title, "taskbar:normal:7", "title:8% · " + title,
                                                 "taskbar:paused:8", "title:" + title, "title:9% · " + title,
                                                 "taskbar:normal:9", "title:" + title, "taskbar:indeterminate:0"));
  h.view->desktop_calls.clear();
  h.app.set_progress(0, "模型准备失败，主程序仍可使用");
  h.app.session().finish(Outcome::Failed);
  h.tick();
  // ASSERT, because end() - 3 on a shorter list would be undefined behaviour.
  ASSERT_GE(h.view->desktop_calls.size(), 3u);
  // Just the last three calls are pinned; what the progress message for 0 adds before them is left
  // open.
  EXPECT_THAT(std::vector<std::string>(h.view->desktop_calls.end() - 3, h.view->desktop_calls.end()),
              ElementsAre("title:" + title, "taskbar:error:100", "attention"));
}

TEST(SetupAppTest, AReadyEndClearsTheTaskbarButton) {
  Harness h;
  h.app.set_progress(50, "正在从魔搭下载翻译模型... 50%");
  h.app.session().finish(Outcome::Ready);
  h.tick();
  EXPECT_THAT(h.view->desktop_calls, ::testing::IsSupersetOf({"taskbar:none:0", "attention"}));
  // Attention is asked for last, once the taskbar button is already cleared.
  EXPECT_EQ(h.view->desktop_calls.back(), "attention");
  EXPECT_EQ(h.view->desktop_calls[h.view->desktop_calls.size() - 2], "taskbar:none:0");
}

// A status put before the user pressed Cancel but handled after it, or one
// of a copy that starts just then, must not tell the user the work goes on;
// the bar still follows. The outcome shows the last status that came.
TEST(SetupAppTest, StoppingStatusStaysUntilTheOutcome) {
  Harness h;
  h.app.set_progress(30, "正在下载");
  // Calls cancel() directly, which asks no question, while the 30% message is still waiting in the
  // queue.
  h.app.cancel();
  EXPECT_EQ(h.app.status(), "正在停止模型准备...");
  h.tick();
  EXPECT_EQ(h.app.status(), "正在停止模型准备...");
  h.app.set_progress(std::nullopt, "正在迁移已有翻译模型... 0% · 0.00/4.68 GiB");
  h.app.set_progress(0, "模型准备已取消");
  h.tick();
  EXPECT_EQ(h.app.status(), "正在停止模型准备...");
  // The bar moved to 0 although the text that came with it was held back.
  EXPECT_THAT(h.view->calls, ::testing::Contains("determinate:0"));
  h.view->clear();
  h.app.session().finish(Outcome::Cancelled);
  h.tick();
  EXPECT_EQ(h.app.status(), "模型准备已取消");
  // The held-back text is the first thing shown when the outcome is handled, before the button
  // changes.
  EXPECT_EQ(h.view->calls.front(), "status:模型准备已取消");
}

// 是 after the work's last status but before its outcome: the work ends as it
// would have, and the window shows that outcome, not that it is stopping.
TEST(SetupAppTest, AYesJustBeforeTheOutcomeLeavesTheOutcomeShown) {
  struct Case {
    Outcome outcome;
    std::string last_status;
    // What the worker still sends after the yes. With nullopt it sends nothing more, so the app
    // has to bring back the status it showed before the stopping text.
    std::optional<std::string> after_yes;
  };
  for (const Case& c : std::vector<Case>{{Outcome::Ready, "翻译模型已准备完成", std::nullopt},
                                         {Outcome::Failed, "模型准备失败，主程序仍可使用", std::nullopt},
                                         {Outcome::Cancelled, "正在从魔搭下载翻译模型... 40%", "模型准备已取消"}}) {
    Harness h;
    h.app.set_progress(100, c.last_status);
    // Handled before the yes, so last_status has already been on the window and is then
    // overwritten by the stopping text.
    h.tick();
    h.view->answers = {true};
    h.view->handlers.button_pressed();
    ASSERT_EQ(h.app.status(), "正在停止模型准备...");
    h.view->handlers.close_requested();  // a second close request repeats the stop
    if (c.after_yes) h.app.set_progress(0, *c.after_yes);
    h.app.session().finish(c.outcome);
    h.tick();
    // For Ready this is the status from before the yes, "翻译模型已准备完成"; for Cancelled it is the later
    // "模型准备已取消".
    const std::string shown = c.after_yes.value_or(c.last_status);
    EXPECT_EQ(h.app.status(), shown);
    // status() is the app's own record, so the view is checked as well: the last "status:" call
    // counts, with its prefix of 7 characters cut off.
    std::string last_shown;
    for (const auto& call : h.view->calls)
      if (call.rfind("status:", 0) == 0) last_shown = call.substr(7);
    EXPECT_EQ(last_shown, shown) << "what the window's status line shows";
  }
}

TEST(SetupAppTest, CloseBoxAfterTheEndDestroysTheWindowAndRunGivesTheResult) {
  Harness h;
  h.app.session().finish(Outcome::Failed);
  h.tick();
  h.view->handlers.close_requested();
  EXPECT_EQ(h.view->questions, 0) << "after the end nothing is asked";
  EXPECT_TRUE(h.view->destroyed);
  // The window is already destroyed, so the fake's event loop ends at once; the result must
  // outlive it.
  EXPECT_EQ(h.app.run(), Outcome::Failed);
}

TEST(SetupAppTest, ConsoleLikeViewClosesOnceTheOutcomeIsHandled) {
  auto view = std::make_shared<FakeViewRecord>();
  view->closes_on_outcome = true;
  ModelSetupApp app(std::make_unique<FakeView>(view), "ollama.exe", std::nullopt,
                    [](model_setup::SetupSession& session) {
                      session.log("工作");
                      session.finish(Outcome::Cancelled);
                    });
  // The fake's loop fires timers without any real delay, so the worker is waited for first and its
  // messages are queued before run() polls. The ten seconds are just a limit for a failing test.
  ASSERT_TRUE(app.wait_for_worker(std::chrono::seconds(10)));
  EXPECT_EQ(app.run(), Outcome::Cancelled);
  EXPECT_TRUE(view->destroyed);
  EXPECT_THAT(view->calls, ::testing::Contains("log:工作"));
  // The view is destroyed after the queued log line was shown, so closing by itself loses no
  // output.
  EXPECT_EQ(view->calls.back(), "destroy");
}

TEST(SetupAppTest, WorkerRunsOnItsOwnThreadAndOutlivesTheApp) {
  std::atomic<bool> release{false};
  // Shared and captured by value, so the flag stays alive for the worker's last access even if the
  // test returns right after seeing it set.
  std::shared_ptr<std::atomic<bool>> ran = std::make_shared<std::atomic<bool>>(false);
  std::thread::id worker_thread;
  {
    auto view = std::make_shared<FakeViewRecord>();
    ModelSetupApp app(std::make_unique<FakeView>(view), "ollama.exe", std::nullopt,
                      [&, ran](model_setup::SetupSession& session) {
                        worker_thread = std::this_thread::get_id();
                        while (!release.load()) std::this_thread::yield();
                        session.log("after the app");
                        ran->store(true);
                      });
    // A wait of zero merely asks: the worker is held until release is set, so it cannot have
    // ended, and the app is destroyed below while it runs.
    EXPECT_FALSE(app.wait_for_worker(std::chrono::milliseconds(0)));
  }
  // The app is gone; the worker still holds the session it logs into.
  release.store(true);
  // Polls for at least 5 seconds (1000 times 5 ms) before giving up, since no app is left to wait
  // through.
  for (int i = 0; i < 1000 && !ran->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(ran->load());
  // worker_thread is a plain variable; it may be read here because the worker wrote it before
  // setting ran, which was seen set above.
  EXPECT_NE(worker_thread, std::this_thread::get_id());
}

}  // namespace
