// The preparation's outcomes, message by message, on the test's own thread.
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/text.h"
#include "setup/server_control.h"
#include "setup/setup_session.h"
#include "setup/worker.h"
#include "tests/setup/session_probe.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

using ::testing::ElementsAre;

// Runs model_setup::worker directly in each test and compares the drained session with the full
// message list, in order. The fixture gives the worker a sandboxed model root and a port already
// held by a server that answers HTML, so a start can end in cancellation or timeout but not in
// readiness. The finish message tells the outcomes apart: 1 for a cancelled run, 2 for a failed
// one.
class WorkerTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so not_ollama already has its port here.
  WorkerTest() {
    sandbox.set_env("OLLAMA_MODELS", ai_runtime::path_to_utf8(sandbox.model_root()));
    sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(not_ollama.port()));
    sandbox.set_env("PARLAVO_TEST_SECOND_MS", "0");
  }
  std::string root_line() const { return "log:模型存放位置：" + ai_runtime::path_to_utf8(sandbox.model_root()); }

  test_support::Sandbox sandbox;
  // Holds the port and answers no JSON, so no server ever becomes ready.
  test_support::TestHttpServer not_ollama{[](const test_support::TestHttpRequest&, test_support::TestConnection& c) {
    test_support::send_response(c, 200, {{"Content-Type", "text/html"}}, "<html></html>");
  }};
};

// The list has no root_line, so the check for the executable must come before the model root is
// logged.
TEST_F(WorkerTest, MissingExecutableFailsBeforeAnythingElse) {
  model_setup::SetupSession session;
  model_setup::ServerControl server(session, sandbox.base() / "程序" / "ollama.exe");
  model_setup::worker(session, server, std::nullopt);
  EXPECT_THAT(model_setup_test::drain(session), ElementsAre("log:模型准备失败：主程序内缺少 Ollama 运行库。",
                                                            "log:主程序已经安装完成，可稍后在软件内重试模型准备。",
                                                            "progress:0:模型准备失败，主程序仍可使用", "finish:2"));
  EXPECT_FALSE(server.started_server());
  EXPECT_FALSE(std::filesystem::exists(sandbox.model_root())) << "the root is resolved only after the test";
}

// The cancel is requested before worker starts, yet the start messages are still expected: it
// takes effect during the wait, not on entry.
TEST_F(WorkerTest, CancelledDuringTheServerWaitEndsWithOneFinishAndStopsTheServer) {
  model_setup::SetupSession session;
  model_setup::ServerControl server(session, test_support::standin_exe());
  session.request_cancel();
  model_setup::worker(session, server, std::nullopt);
  EXPECT_THAT(model_setup_test::drain(session), ElementsAre(root_line(), "progress:-:正在启动本地 AI 服务...",
                                                            "log:模型准备已取消；主程序不受影响，可稍后在软件内继续。",
                                                            "progress:0:模型准备已取消", "finish:1"));
  // Without this assertion, a server that was never started could pass the next check.
  ASSERT_TRUE(server.started_server());
  EXPECT_FALSE(server.started_server_running()) << "stop_server ran after the finish";
}

// Same start as in the cancelled run but with no cancel, so the wait runs out; only a failure adds
// the line about retrying.
TEST_F(WorkerTest, TimeOutOfTheServerWaitIsAFailureWithItsText) {
  model_setup::SetupSession session;
  model_setup::ServerControl server(session, test_support::standin_exe());
  model_setup::worker(session, server, std::nullopt);
  EXPECT_THAT(model_setup_test::drain(session),
              ElementsAre(root_line(), "progress:-:正在启动本地 AI 服务...", "log:模型准备失败：本地 AI 服务启动超时。",
                          "log:主程序已经安装完成，可稍后在软件内重试模型准备。",
                          "progress:0:模型准备失败，主程序仍可使用", "finish:2"));
  ASSERT_TRUE(server.started_server());
  EXPECT_FALSE(server.started_server_running());
}

}  // namespace
