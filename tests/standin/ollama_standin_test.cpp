// The stand-in runtime itself, so that the tests built on it stand on firm
// ground: what its server answers for a store, and what its switches do.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/platform_env.h"
#include "ai_runtime/platform/process.h"
#include "ai_runtime/platform/text.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/standin_control.h"

namespace {

namespace fs = std::filesystem;
using ai_runtime::path_to_utf8;
using nlohmann::json;

const std::string TEST_SHA = "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

class StandinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.set_env("OLLAMA_MODELS", path_to_utf8(sandbox_.model_root()));
    port_ = test_support::free_loopback_port();
    sandbox_.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(port_));
    sandbox_.set_env("OLLAMA_HOST", "127.0.0.1:" + std::to_string(port_));
    sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", "32");
    sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", TEST_SHA);
    records_ = sandbox_.base() / "记录.jsonl";
    sandbox_.set_env("OLLAMA_STANDIN_RECORD", path_to_utf8(records_));
    // The space and the non-ASCII characters make every start in these tests exercise path quoting
    // and conversion.
    exe_ = test_support::copy_standin(sandbox_.base() / "Parlavo 张三");
  }

  // A registered model, through the library's own registration.
  void register_model() {
    test_support::Sandbox::write_file(sandbox_.base() / "model.gguf", std::string(32, 'M'));
    ai_runtime::import_model(exe_, sandbox_.base() / "model.gguf");
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // Status and body; statuses outside 2xx arrive as HttpStatusError.
  std::pair<int, std::string> post(const std::string& path, const json& body, int timeout_ms = 10000) {
    // An error status comes back with an empty body, so callers can check only its number. Other
    // network errors are not caught and fail the test.
    ai_runtime::HttpRequest request;
    request.method = "POST";
    request.url = url(path);
    request.body = body.dump();
    request.timeout_ms = timeout_ms;
    try {
      auto response = ai_runtime::http_send(request);
      return {response.status(), response.read_all()};
    } catch (const ai_runtime::HttpStatusError& e) {
      return {e.status(), ""};
    }
  }

  // Error statuses are thrown to the caller here, unlike in post.
  std::string get_tags(int timeout_ms = 10000) {
    ai_runtime::HttpRequest request;
    request.url = url("/api/tags");
    request.timeout_ms = timeout_ms;
    return ai_runtime::http_send(request).read_all();
  }

  ai_runtime::ProcessResult show(const std::string& name) {
    ai_runtime::ProcessOptions options;
    options.program = exe_;
    options.args = {"show", name};
    // Longer than the 10 s timeout of show's own request, so a stalled request ends inside the
    // child first.
    return ai_runtime::run_process(options, std::chrono::seconds(30));
  }

  test_support::Sandbox sandbox_;
  int port_ = 0;
  fs::path records_, exe_;
  // Declared last, so it is destroyed first, while sandbox_ still exists. It is optional so that a
  // test can set switches before emplace starts the process.
  std::optional<test_support::StandinServer> server_;
};

TEST_F(StandinTest, ServesTheStoreReadAnewOnEveryRequest) {
  server_.emplace(exe_, ai_runtime::ollama_environment());
  EXPECT_EQ(json::parse(get_tags())["models"].size(), 0u);
  EXPECT_EQ(post("/api/show", {{"model", "qwen3:8b"}}).first, 404);
  auto missing = show("qwen3:8b");
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.output, "Error: model 'qwen3:8b' not found\n");

  register_model();  // while the server runs

  auto tags = json::parse(get_tags());
  ASSERT_EQ(tags["models"].size(), 1u);
  // The name is rebuilt from the manifest's place in the store: directory qwen3, file 8b.
  EXPECT_EQ(tags["models"][0]["name"], "qwen3:8b");
  EXPECT_EQ(post("/api/show", {{"model", "qwen3:8b"}}).first, 200);
  EXPECT_EQ(show("qwen3:8b").exit_code, 0);
  auto [status, body] = post("/api/generate", {{"model", "qwen3:8b"}, {"prompt", "hi"}, {"stream", false}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(json::parse(body)["done"], true);
}

// What generation answers when the store is damaged after registration.
struct DamageCase {
  const char* label;
  // MANIFEST_GONE makes the model unknown, hence 404. The other damages leave a manifest whose
  // blobs fail a check, hence 500.
  enum { NONE, MODEL_BLOB_SHORT, MODEL_BLOB_GONE, CONFIG_CHANGED, MANIFEST_GONE } damage;
  int status;
};

class StandinDamageTest : public StandinTest, public ::testing::WithParamInterface<DamageCase> {};

TEST_P(StandinDamageTest, GenerationChecksTheRecordsAndBlobs) {
  server_.emplace(exe_, ai_runtime::ollama_environment());
  register_model();
  fs::path blob = ai_runtime::model_blob_path();
  switch (GetParam().damage) {
    case DamageCase::NONE:
      break;
    case DamageCase::MODEL_BLOB_SHORT:
      // Five bytes where the manifest says 32, so the size check fails.
      test_support::Sandbox::write_file(blob, "short");
      break;
    case DamageCase::MODEL_BLOB_GONE:
      fs::remove(blob);
      break;
    case DamageCase::CONFIG_CHANGED:
      // Overwrites every blob except the model's, which reaches the config without knowing its
      // digest. The spaces fail the size check or the digest check, and both answer 500.
      for (const auto& entry : fs::directory_iterator(blob.parent_path()))
        if (entry.path() != blob) test_support::Sandbox::write_file(entry.path(), std::string(267, ' '));
      break;
    case DamageCase::MANIFEST_GONE:
      fs::remove(ai_runtime::model_manifest_path());
      break;
  }
  EXPECT_EQ(post("/api/generate", {{"model", "qwen3:8b"}, {"stream", false}}).first, GetParam().status);
}

// The last argument turns each label into the test's name suffix, so labels must be unique and
// free of spaces.
INSTANTIATE_TEST_SUITE_P(Cases, StandinDamageTest,
                         ::testing::Values(DamageCase{"Intact", DamageCase::NONE, 200},
                                           DamageCase{"ModelBlobShort", DamageCase::MODEL_BLOB_SHORT, 500},
                                           DamageCase{"ModelBlobGone", DamageCase::MODEL_BLOB_GONE, 500},
                                           DamageCase{"ConfigChanged", DamageCase::CONFIG_CHANGED, 500},
                                           DamageCase{"ManifestGone", DamageCase::MANIFEST_GONE, 404}),
                         [](const auto& info) { return std::string(info.param.label); });

// Switches that change a reply of a running server.
struct ReplySwitchCase {
  const char* label;
  const char* name;
  const char* value;
  const char* path;          // "/api/tags" (GET) or "/api/generate"
  int status;                // expected status
  // Compared only when the status is 200.
  bool body_is_json;         // whether the body parses as JSON
  // Empty means no check. The test is for presence, so a row holding false still compares the
  // reply's done with false.
  std::optional<bool> done;  // for generation
};

class StandinReplySwitchTest : public StandinTest, public ::testing::WithParamInterface<ReplySwitchCase> {};

TEST_P(StandinReplySwitchTest, ChangesTheReply) {
  const ReplySwitchCase& c = GetParam();
  sandbox_.set_env(c.name, c.value);
  server_.emplace(exe_, ai_runtime::ollama_environment());
  // GenerateNotDone needs the model, as its reply comes after the manifest checks; the broken
  // replies are sent before the store is read.
  register_model();
  int status;
  std::string body;
  if (std::string(c.path) == "/api/tags") {
    try {
      body = get_tags();
      status = 200;
    } catch (const ai_runtime::HttpStatusError& e) {
      status = e.status();
    }
  } else {
    std::tie(status, body) = post(c.path, {{"model", "qwen3:8b"}, {"stream", false}});
  }
  EXPECT_EQ(status, c.status);
  if (status == 200) {
    // Parses without throwing. Bytes that are not valid UTF-8 also make the result discarded,
    // which is what GenerateInvalidUtf8 expects.
    json parsed = json::parse(body, nullptr, false);
    EXPECT_EQ(!parsed.is_discarded(), c.body_is_json) << body;
    if (c.done) {
      EXPECT_EQ(parsed["done"], *c.done);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StandinReplySwitchTest,
    ::testing::Values(
        ReplySwitchCase{"TagsNotJson", "OLLAMA_STANDIN_TAGS_REPLY", "not-json", "/api/tags", 200, false, {}},
        ReplySwitchCase{"TagsError", "OLLAMA_STANDIN_TAGS_REPLY", "error", "/api/tags", 500, false, {}},
        ReplySwitchCase{"GenerateNotDone", "OLLAMA_STANDIN_GENERATE_NOT_DONE", "1", "/api/generate", 200, true, false},
        ReplySwitchCase{
            "GenerateNotJson", "OLLAMA_STANDIN_GENERATE_REPLY", "not-json", "/api/generate", 200, false, {}},
        ReplySwitchCase{
            "GenerateInvalidUtf8", "OLLAMA_STANDIN_GENERATE_REPLY", "invalid-utf8", "/api/generate", 200, false, {}},
        ReplySwitchCase{"GenerateError", "OLLAMA_STANDIN_GENERATE_REPLY", "error", "/api/generate", 500, false, {}}),
    [](const auto& info) { return std::string(info.param.label); });

// Whether a request sent now is still unanswered after `grace`; the server is
// killed afterwards, which ends the request either way.
bool unanswered_until_killed(ai_runtime::ChildProcess& server, ai_runtime::HttpRequest request,
                             std::chrono::milliseconds grace) {
  // Far longer than the grace periods used, so the request does not end by its own timeout before
  // the kill.
  request.timeout_ms = 60000;
  // Needs its own thread at once: a deferred task would never report a timeout to wait_for.
  auto reply = std::async(std::launch::async, [request] {
    try {
      ai_runtime::http_send(request).read_all();
      return true;
    } catch (const std::exception&) {
      return false;
    }
  });
  // An error status within the grace also makes the future ready, so it counts as an answer here
  // even though the task returns false.
  bool unanswered = reply.wait_for(grace) == std::future_status::timeout;
  // Must come before reply.get(), which would otherwise block until the request times out.
  server.kill();
  server.wait();
  bool answered = reply.get();
  // The second condition catches a reply that arrives between the end of the grace and the kill.
  return unanswered && !answered;
}

TEST_F(StandinTest, SlowGenerationIsNotAnsweredBeforeItsDelay) {
  // Ten minutes against a grace of half a second, so a slow machine cannot blur the result.
  sandbox_.set_env("OLLAMA_STANDIN_GENERATE_DELAY_MS", "600000");
  server_.emplace(exe_, ai_runtime::ollama_environment());
  register_model();
  ai_runtime::HttpRequest request;
  request.method = "POST";
  request.url = url("/api/generate");
  request.body = json{{"model", "qwen3:8b"}, {"stream", false}}.dump();
  EXPECT_TRUE(unanswered_until_killed(server_->process(), request, std::chrono::milliseconds(500)));
}

TEST_F(StandinTest, HoldingServerAcceptsButNeverAnswers) {
  sandbox_.set_env("OLLAMA_STANDIN_HOLD", "1");
  // A holding server answers no request that could show it is up, so this start is given a file
  // for the pid written on listening.
  server_.emplace(exe_, ai_runtime::ollama_environment(), sandbox_.base() / "listening.pid");
  ai_runtime::HttpRequest request;
  request.url = url("/api/tags");
  EXPECT_TRUE(unanswered_until_killed(server_->process(), request, std::chrono::milliseconds(500)));
}

struct StartSwitchCase {
  const char* label;
  const char* name;
  const char* value;
  // Empty means the process must still be running but not yet listening.
  std::optional<int> exit_status;  // the server ends at once with it
};

class StandinStartSwitchTest : public StandinTest, public ::testing::WithParamInterface<StartSwitchCase> {};

TEST_P(StandinStartSwitchTest, StartsOrExitsAsTold) {
  sandbox_.set_env(GetParam().name, GetParam().value);
  ai_runtime::ProcessOptions options;
  options.program = exe_;
  options.args = {"serve"};
  // Keeps a child from outliving the test process if the test ends before the kill below.
  options.die_with_parent = true;
  auto child = ai_runtime::start_process(options);
  // Its record is written first thing; wait for it before judging the start.
  std::vector<json> lines;
  // Polls for about 20 s at most: 1000 rounds of 20 ms.
  for (int i = 0; i < 1000 && lines.empty(); ++i) {
    lines = test_support::read_standin_records(records_);
    if (lines.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (GetParam().exit_status) {
    EXPECT_EQ(child.wait(std::chrono::seconds(20)), GetParam().exit_status);
  } else {
    EXPECT_TRUE(child.running());
    EXPECT_THROW(get_tags(), ai_runtime::NetworkError) << "not listening yet";
    // Checked on both sides of the request, so the refused connection comes from a live process
    // that is not listening, not from one that has died.
    EXPECT_TRUE(child.running());
    child.kill();
    child.wait();
  }
  // Stops the test before lines[0] is read from an empty vector.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["args"], json::array({"serve"}));
  // No options.env was given, so this value shows that the child inherited the sandbox's
  // environment.
  EXPECT_EQ(lines[0]["env"]["OLLAMA_HOST"], "127.0.0.1:" + std::to_string(port_));
  EXPECT_TRUE(lines[0]["env"]["OLLAMA_NOPRUNE"].is_null()) << "not set for this start";
}

INSTANTIATE_TEST_SUITE_P(Cases, StandinStartSwitchTest,
                         ::testing::Values(StartSwitchCase{"ExitAtOnce", "OLLAMA_STANDIN_EXIT", "3", 3},
                                           StartSwitchCase{"StartSlowly", "OLLAMA_STANDIN_START_DELAY_MS", "60000",
                                                           std::nullopt}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
