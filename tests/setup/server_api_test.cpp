// Requests to the private server, against a test HTTP server on 127.0.0.1.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai_runtime/ai_runtime.h"
#include "setup/server_api.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"

namespace {

using test_support::TestConnection;
using test_support::TestHttpRequest;
using test_support::TestHttpServer;

// Checks the requests api_json sends, how it and server_ready judge a reply, and which generation
// replies check_generate_reply accepts. The HTTP tests start a RecordingServer, direct the code
// under test to its port with point_at, make the call, and then either read back the recorded
// request or compare the outcome with a table row. The handler and the test share the request list
// under its mutex. The checks on "done" need no server, since they parse their JSON directly.
struct Recorded {
  std::mutex mutex;
  std::vector<TestHttpRequest> requests;
};

// A server that records each request and answers with `body`.
struct RecordingServer {
  Recorded recorded;
  std::string body;
  int status = 200;
  // Declared last on purpose: the handler uses recorded, body and status through this, so they
  // must be built before the server can call it and be destroyed after it.
  TestHttpServer server;

  // The handler reads status anew for each reply, so a test may change it between construction and
  // its first request.
  explicit RecordingServer(std::string reply)
      : body(std::move(reply)), server([this](const TestHttpRequest& request, TestConnection& connection) {
          {
            std::lock_guard<std::mutex> lock(recorded.mutex);
            recorded.requests.push_back(request);
          }
          test_support::send_response(connection, status, {{"Content-Type", "application/json"}}, body);
        }) {}

  // Returns a copy taken under the lock. EXPECT is used because ASSERT cannot return from a
  // non-void function, so with no request recorded the caller gets an empty one and its own checks
  // fail as well.
  TestHttpRequest only_request() {
    std::lock_guard<std::mutex> lock(recorded.mutex);
    EXPECT_EQ(recorded.requests.size(), 1u);
    return recorded.requests.empty() ? TestHttpRequest{} : recorded.requests.front();
  }
};

class ServerApiTest : public ::testing::Test {
 protected:
  void point_at(int port) { sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(port)); }
  test_support::Sandbox sandbox;
};

TEST_F(ServerApiTest, PostSendsTheDefaultJsonFormAsciiEscaped) {
  RecordingServer hub(R"({"ok": 1})");
  point_at(hub.server.port());
  // The ordered type keeps keys as inserted; plain nlohmann::json would sort them and the text
  // comparison below would fail.
  nlohmann::ordered_json payload;
  payload["model"] = "qwen3:8b";
  payload["prompt"] = "你好";
  payload["list"] = {1, false, nullptr};
  // A list of pairs that start with a string becomes an object. "b" stands before "a" to show that
  // nested keys are not sorted either.
  payload["nested"] = {{"b", 2}, {"a", nlohmann::ordered_json::object()}};
  auto reply = model_setup::api_json("/api/x", payload);
  EXPECT_EQ(reply["ok"], 1);
  auto request = hub.only_request();
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/api/x");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(
      request.body,
      R"({"model": "qwen3:8b", "prompt": "\u4f60\u597d", "list": [1, false, null], "nested": {"b": 2, "a": {}}})");
}

TEST_F(ServerApiTest, GetHasNoBodyButTheSameContentType) {
  RecordingServer hub(R"({"models": []})");
  point_at(hub.server.port());
  model_setup::api_json("/api/tags");
  auto request = hub.only_request();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/api/tags");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_TRUE(request.body.empty());
}

TEST_F(ServerApiTest, TheGenerationRequestBody) {
  // Compared as text, so key order and spacing are fixed along with the values.
  EXPECT_EQ(
      model_setup::json_default_form(model_setup::verify_payload()),
      R"({"model": "qwen3:8b", "prompt": "Reply with only OK. /no_think", "stream": false, "options": {"num_predict": 8}})");
}

struct ReplyCase {
  const char* name;
  std::string body;
  int status;
  bool ready;                            // server_ready
  // Matched as a substring of what(), so the rest of the message may change freely.
  std::optional<std::string> api_error;  // part of api_json's failure, none: it returns
};

class ReplyTest : public ServerApiTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTest, DecodingAndReadiness) {
  RecordingServer hub(GetParam().body);
  hub.status = GetParam().status;
  point_at(hub.server.port());
  // This probe and the api_json call below each reach the server, so only_request, which expects a
  // single request, does not fit here.
  EXPECT_EQ(model_setup::server_ready(), GetParam().ready);
  if (GetParam().api_error) {
    try {
      model_setup::api_json("/api/tags");
      // ADD_FAILURE does not throw, so the catch below cannot mistake it for the expected error.
      ADD_FAILURE() << "api_json returned";
    } catch (const std::runtime_error& e) {
      EXPECT_THAT(e.what(), ::testing::HasSubstr(*GetParam().api_error));
    }
  } else {
    EXPECT_NO_THROW(model_setup::api_json("/api/tags"));
  }
}

// Any well-formed JSON with status 200 counts as ready, even an empty array. In InvalidUtf8 the
// byte C3 opens a two-byte sequence, but 28 is "(" and cannot continue it. ErrorStatus carries
// valid JSON, so there the status alone decides.
INSTANTIATE_TEST_SUITE_P(Cases, ReplyTest,
                         ::testing::Values(ReplyCase{"Object", R"({"models": []})", 200, true, std::nullopt},
                                           ReplyCase{"AnyJsonCounts", "[]", 200, true, std::nullopt},
                                           ReplyCase{"Html", "<html>ollama</html>", 200, false, "不是有效的 JSON"},
                                           ReplyCase{"InvalidUtf8", "{\"a\": \"\xC3\x28\"}", 200, false, "UTF-8"},
                                           ReplyCase{"ErrorStatus", R"({"error": "x"})", 500, false, "500"}),
                         [](const auto& info) { return std::string(info.param.name); });

// With no server behind the port, the readiness check answers false instead of throwing, while
// api_json reports the same condition as an exception.
TEST_F(ServerApiTest, NothingListeningIsNotReady) {
  point_at(test_support::free_loopback_port());
  EXPECT_FALSE(model_setup::server_ready());
  EXPECT_THROW(model_setup::api_json("/api/tags"), std::runtime_error);
}

struct DoneCase {
  const char* name;
  std::string reply;
  std::optional<std::string> error;
};

class DoneTest : public ::testing::TestWithParam<DoneCase> {};

// "done" is judged by truthiness, not by type: "yes", 2 and [0] pass, the last because the array
// is not empty, while 0, "", [] and {} fail like false, null or a missing key.
TEST_P(DoneTest, GenerationReplyMustCarryATrueDone) {
  auto reply = nlohmann::json::parse(GetParam().reply);
  if (!GetParam().error) {
    EXPECT_NO_THROW(model_setup::check_generate_reply(reply));
    return;
  }
  try {
    model_setup::check_generate_reply(reply);
    ADD_FAILURE() << "accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), *GetParam().error);
  }
}

// Compared in full, unlike the substrings above. NotAnObject expects a different message: its top
// level is an array, and the true "done" inside the element does not help.
const std::string INCOMPLETE = "翻译模型响应不完整。";

INSTANTIATE_TEST_SUITE_P(
    Cases, DoneTest,
    ::testing::Values(DoneCase{"True", R"({"done": true, "response": "好的"})", std::nullopt},
                      DoneCase{"OkNotRequired", R"({"done": true, "response": ""})", std::nullopt},
                      DoneCase{"NonEmptyText", R"({"done": "yes"})", std::nullopt},
                      DoneCase{"NonZero", R"({"done": 2})", std::nullopt},
                      DoneCase{"NonEmptyArray", R"({"done": [0]})", std::nullopt},
                      DoneCase{"Missing", R"({"response": "OK"})", INCOMPLETE},
                      DoneCase{"False", R"({"done": false})", INCOMPLETE},
                      DoneCase{"Null", R"({"done": null})", INCOMPLETE}, DoneCase{"Zero", R"({"done": 0})", INCOMPLETE},
                      DoneCase{"EmptyText", R"({"done": ""})", INCOMPLETE},
                      DoneCase{"EmptyArray", R"({"done": []})", INCOMPLETE},
                      DoneCase{"EmptyObject", R"({"done": {}})", INCOMPLETE},
                      DoneCase{"NotAnObject", R"([{"done": true}])", "本地 AI 服务的回复格式不正确。"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
