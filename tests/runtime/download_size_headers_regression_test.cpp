// Replies whose size headers were found by fuzzing to break the download: a
// number too large for 64 bits, and bytes that are not UTF-8. Whatever such a
// reply says, the failure must be one the preparation can show: a runtime
// failure or the documented UnusableReply, with a readable Chinese text,
// never a bare library exception ("stoull") or raw bytes in the log.
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/test_hooks.h"
#include "runtime/download_parts.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"

namespace {

namespace fs = std::filesystem;

struct HeaderCase {
  const char* name;
  std::string status_line;
  std::string headers;  // each line ending in CRLF
};

void PrintTo(const HeaderCase& row, std::ostream* out) { *out << row.name; }

// The outcome of one call, as the preparation would see it.
struct Outcome {
  bool returned = false;
  std::string failure_kind;  // "runtime_error", "unusable_reply" or "other"
  std::string text;
};

template <typename Call>
Outcome outcome_of(Call call) {
  Outcome outcome;
  try {
    call();
    outcome.returned = true;
  } catch (const std::runtime_error& e) {
    outcome.failure_kind = "runtime_error";
    outcome.text = e.what();
  } catch (const ai_runtime::UnusableReply& e) {
    outcome.failure_kind = "unusable_reply";
    outcome.text = e.what();
  } catch (const std::exception& e) {
    outcome.failure_kind = "other";
    outcome.text = e.what();
  }
  return outcome;
}

// A readable failure: a known kind, valid UTF-8, and a sentence that starts in
// Chinese (the first byte is not ASCII).
void expect_readable_failure(const Outcome& outcome) {
  ASSERT_FALSE(outcome.returned);
  EXPECT_NE(outcome.failure_kind, "other") << outcome.text;
  EXPECT_TRUE(ai_runtime::is_valid_utf8(outcome.text)) << outcome.text;
  ASSERT_FALSE(outcome.text.empty());
  EXPECT_GE(static_cast<unsigned char>(outcome.text[0]), 0x80) << outcome.text;
}

class RawReplyServer {
 public:
  explicit RawReplyServer(std::string reply)
      : server_([reply](const test_support::TestHttpRequest&, test_support::TestConnection& connection) {
          connection.write(reply);
          connection.close();
        }) {}
  std::string url() const { return server_.base_url() + "/Qwen3-8B-Q4_K_M.gguf"; }

 private:
  test_support::TestHttpServer server_;
};

const std::vector<HeaderCase> EXPECTED_TOTAL_CASES = {
    {"complete_length_beyond_64_bits", "HTTP/1.1 206 Partial Content",
     "Content-Range: bytes 0-9/99999999999999999999999\r\nContent-Length: 10\r\n"},
    {"content_length_beyond_64_bits", "HTTP/1.1 200 OK", "Content-Length: 99999999999999999999999\r\n"},
    {"content_length_with_a_stray_byte", "HTTP/1.1 200 OK",
     "Content-Length: 7\x95"
     "7\r\n"},
    {"content_length_with_broken_utf8_text", "HTTP/1.1 200 OK", "Content-Length: \xff\xfe\r\n"},
};

class ExpectedTotalHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ExpectedTotalHeaders, FailWithAReadableChineseText) {
  test_support::Sandbox sandbox;
  const HeaderCase& row = GetParam();
  RawReplyServer server(row.status_line + "\r\n" + row.headers + "Connection: close\r\n\r\n");
  ai_runtime::HttpRequest request;
  request.url = server.url();
  request.timeout_ms = 5000;
  expect_readable_failure(outcome_of([&] {
    ai_runtime::HttpResponse response = ai_runtime::http_send(request);
    ai_runtime::_expected_total(response, 1048576);
  }));
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, ExpectedTotalHeaders, ::testing::ValuesIn(EXPECTED_TOTAL_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The resume position of a 206 reply is read by the download itself.
const std::vector<HeaderCase> RESUME_CASES = {
    {"range_start_beyond_64_bits", "HTTP/1.1 206 Partial Content",
     "Content-Range: bytes 99999999999999999999999-99999999999999999999999/64\r\nContent-Length: 0\r\n"},
    {"range_end_and_length_beyond_64_bits", "HTTP/1.1 206 Partial Content",
     "Content-Range: bytes 16-99999999999999999999999/99999999999999999999999\r\nContent-Length: 0\r\n"},
};

class ResumeHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ResumeHeaders, EndTheDownloadWithAReadableTextAndKeepThePartialFile) {
  test_support::Sandbox sandbox;
  const HeaderCase& row = GetParam();
  RawReplyServer server(row.status_line + "\r\n" + row.headers + "Connection: close\r\n\r\n");
  sandbox.set_env("PARLAVO_TEST_MODEL_URL", server.url());
  sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "64");
  sandbox.set_env("PARLAVO_TEST_MODEL_SHA256", std::string(64, '0'));
  sandbox.set_env("PARLAVO_TEST_SECOND_MS", "1");
  sandbox.set_env("PARLAVO_TEST_REQUEST_TIMEOUT_MS", "2000");
  const fs::path destination = sandbox.base() / ai_runtime::path_from_utf8("下载") / "Qwen3-8B-Q4_K_M.gguf";
  const fs::path partial = ai_runtime::partial_path_of(destination);
  const std::string held(16, 'x');
  test_support::Sandbox::write_file(partial, held);

  expect_readable_failure(outcome_of([&] { ai_runtime::download_model(destination, {}, {}, {}, 2); }));
  EXPECT_EQ(test_support::Sandbox::read_file(partial), held);
}

INSTANTIATE_TEST_SUITE_P(Fuzzed, ResumeHeaders, ::testing::ValuesIn(RESUME_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
