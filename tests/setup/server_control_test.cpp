// The start wait of the private server, with pauses shortened through the
// test hooks and counted by the pause observer.
#include <atomic>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"
#include "setup/resources.h"
#include "setup/server_control.h"
#include "setup/setup_session.h"
#include "tests/setup/session_probe.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

using ::testing::ElementsAre;

std::filesystem::path standin() { return test_support::standin_exe(); }

// Answers every request with a web page: the port is taken, but no Ollama.
struct HtmlAnswerer {
  // Declared before the server, whose handler increments it, so it outlives the handler.
  std::atomic<int> requests{0};
  test_support::TestHttpServer server{[this](const test_support::TestHttpRequest&, test_support::TestConnection& c) {
    ++requests;
    test_support::send_response(c, 200, {{"Content-Type", "text/html"}}, "<html><body>别的程序</body></html>");
  }};
};

class StartServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(answerer.server.port()));
    // Pauses take no real time, yet the observer is still told the nominal one second.
    sandbox.set_env("PARLAVO_TEST_SECOND_MS", "0");
    sandbox.set_env("PARLAVO_TEST_PROBE_TIMEOUT_MS", "2000");
    sandbox.set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox.model_root()));
  }
  void TearDown() override {
    // The observer captures this fixture, so it is removed before the members go away.
    ai_runtime::set_pause_observer({});
    server.stop_server();
  }
  // Asks for cancellation during the pause with this number (1-based).
  void cancel_during_pause(int number) {
    ai_runtime::set_pause_observer([this, number](int seconds) {
      EXPECT_EQ(seconds, 1);
      // Equality lets the request happen once at most; a number the wait never reaches, such as
      // 1000, only counts pauses.
      if (++pauses == number) session.request_cancel();
    });
  }

  test_support::Sandbox sandbox;
  HtmlAnswerer answerer;
  model_setup::SetupSession session;
  // Built from session, so it has to come after it.
  model_setup::ServerControl server{session, standin()};
  std::atomic<int> pauses{0};
};

struct WaitCase {
  const char* name;
  // Cancellation is noticed at the start of the next iteration. After the sixtieth pause there is
  // none, so cancelling there still gives the time-out.
  int cancel_at_pause;
  bool cancelled;  // else the time-out
  int expected_pauses;
};

class StartWaitTest : public StartServerTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(StartWaitTest, EndsByCancellationOrTimeOut) {
  ASSERT_TRUE(std::filesystem::exists(standin())) << standin();
  cancel_during_pause(GetParam().cancel_at_pause);
  if (GetParam().cancelled) {
    EXPECT_THROW(server.start_server(), ai_runtime::DownloadCancelled);
  } else {
    try {
      server.start_server();
      ADD_FAILURE() << "start_server returned";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "本地 AI 服务启动超时。");
    }
  }
  EXPECT_EQ(pauses.load(), GetParam().expected_pauses);
  // One probe before the start, then one per iteration that got past the
  // cancellation test.
  int iterations_probed = GetParam().cancelled ? GetParam().cancel_at_pause : 60;
  // Cancelling in pause 3 gives 1 + 3 = 4 requests, because the fourth iteration ends before its
  // probe; a time-out gives 1 + 60 = 61.
  EXPECT_EQ(answerer.requests.load(), 1 + iterations_probed);
  EXPECT_TRUE(server.started_server());
  EXPECT_THAT(model_setup_test::drain(session), ElementsAre("progress:-:正在启动本地 AI 服务..."));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartWaitTest,
                         ::testing::Values(WaitCase{"CancelDuringThirdPause", 3, true, 3},
                                           WaitCase{"CancelDuringFirstPause", 1, true, 1},
                                           WaitCase{"CancelDuringSixtiethPauseIsTimeOut", 60, false, 60},
                                           WaitCase{"NeverReadyIsTimeOut", 1000, false, 60}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StartServerTest, AnAnsweringServerIsReusedAndNeverRecorded) {
  test_support::TestHttpServer ollama([](const test_support::TestHttpRequest&, test_support::TestConnection& c) {
    test_support::send_response(c, 200, {{"Content-Type", "application/json"}}, R"({"models": []})");
  });
  sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(ollama.port()));
  // Set only to count: the expected zero pauses mean the cancellation is never requested.
  cancel_during_pause(1);
  server.start_server();
  EXPECT_FALSE(server.started_server());
  EXPECT_EQ(pauses.load(), 0);
  EXPECT_THAT(model_setup_test::drain(session), ElementsAre("log:已检测到安装器专用 Ollama 服务。"));
  server.stop_server();  // nothing to stop
}

TEST_F(StartServerTest, AnExecutableThatCannotStartFailsWithoutARecord) {
  // The folder does not exist, so the launch itself fails. The answerer still holds the port, so
  // the call cannot end early by reusing a server.
  model_setup::ServerControl broken{session, sandbox.base() / "不存在" / "ollama.exe"};
  EXPECT_THROW(broken.start_server(), std::runtime_error);
  EXPECT_FALSE(broken.started_server());
}

}  // namespace
