// api_json against the scripted raw-socket server: replies that end before
// the length they announce, or inside their header block, are network
// failures, never JSON to act on.
#include <gtest/gtest.h>

#include <string>

#include "ai_runtime/ai_runtime.h"
#include "setup/server_api.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace test_support::reply_script;

// Plays fixed raw replies to api_json, one scripted connection for each row, and checks which
// replies it returns and which end in ai_runtime::NetworkError. One test loops over the rows with
// a new sandbox and server each time. The port travels through an environment variable, so it is
// set before the call. The request the server received is checked after either outcome.
struct RawReply {
  std::string name;
  std::string bytes;
  bool whole;  // api_json returns
};

TEST(ApiJsonRaw, ReplyShorterThanItsLengthIsANetworkFailure) {
  // 14 bytes: short_body announces 40 and closes after these 14, exact_body announces 14, and the
  // chunk size e is 14 in hex.
  const std::string body = R"({"done": true})";
  const std::vector<RawReply> rows = {
      {"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\n" + body, false},
      {"cut_in_headers", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n", false},
      {"exact_body", "HTTP/1.1 200 OK\r\nContent-Length: 14\r\n\r\n" + body, true},
      {"body_ended_by_close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body, true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\ne\r\n" + body + "\r\n0\r\n\r\n", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test_support::Sandbox sandbox;
    ScriptedServer server({{send_bytes(row.bytes), close_connection()}});
    sandbox.set_env("PARLAVO_TEST_OLLAMA_PORT", std::to_string(server.port()));
    if (row.whole) {
      nlohmann::json reply;
      EXPECT_NO_THROW(reply = model_setup::api_json("/api/generate", model_setup::verify_payload(), 2000));
      EXPECT_EQ(reply, nlohmann::json::parse(body));
    } else {
      EXPECT_THROW(model_setup::api_json("/api/generate", model_setup::verify_payload(), 2000),
                   ai_runtime::NetworkError);
    }
    auto requests = server.requests();
    // Has to stop on a mismatch because requests[0] is read next; that also skips the remaining
    // rows.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("POST /api/generate HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(test_support::request_header(requests[0], "Content-Type"), "application/json");
  }
}

}  // namespace
