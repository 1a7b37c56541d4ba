// The HTTP client of the platform (libcurl or WinHTTP) against the test
// server: statuses, headers, pulled reads, time-outs, broken connections, and
// on the Linux build HTTPS with a test CA.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <stdexcept>

#include "ai_runtime/platform/http_client.h"
#include "tests/runtime/download_fixture.h"
#include "tests/support/http_test_server.h"

namespace download_tests {
namespace {

using test_support::TestConnection;
using test_support::TestHttpRequest;
using test_support::TestHttpServer;

// The bytes that both the scripted rows and the HTTPS hubs below serve. The length of 10000
// matters: with reads of 4096 it comes as 4096, 4096 and 1808, so full reads and a short last one
// both occur.
const std::string BODY = model_bytes().substr(0, 10000);

// Writes `body` in slices of `slice` bytes with a short gap, so that a read
// has to wait for more than one arrival.
void trickle(TestConnection& c, const std::string& head, const std::string& body, std::size_t slice) {
  c.write(head);
  for (std::size_t at = 0; at < body.size(); at += slice) {
    // substr clamps the last slice, so a body that is no multiple of `slice` still goes out whole.
    // A failed write ends the loop, since the rest could not arrive either.
    if (!c.write(body.substr(at, slice))) return;
    c.wait_for(std::chrono::milliseconds(1));
  }
}

// One scripted reply and what the client must make of it. An empty expected_failure means the body
// is compared; otherwise only the kind and the text of the failure count, and bytes read before it
// are ignored.
struct ClientRow {
  std::string name;
  test_support::TestHandler handler;
  // What the reads give: the concatenated body, or the failure's kind.
  std::string expected_body;
  std::string expected_failure;  // "", "status", "network"
  // Matched from the start of the text only, so a row can leave out what follows. An empty prefix
  // matches everything.
  std::string failure_text_prefix;
  std::size_t read_size = 4096;
};

// googletest finds this by argument-dependent lookup and prints the row's name instead of the raw
// bytes of the struct.
void PrintTo(const ClientRow& row, std::ostream* out) { *out << row.name; }

// The length is what the caller states, not what is sent, so a row can promise 10000 bytes and
// send 3000. `extra` must hold whole lines, each with its own \r\n, because the blank line that
// ends the block follows directly.
std::string head(int status, std::size_t length, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(length) + "\r\n" + extra +
         "\r\n";
}

std::vector<ClientRow> client_rows() {
  return {
      {"whole_body_in_slices",
       [](const TestHttpRequest&, TestConnection& c) { trickle(c, head(200, BODY.size()), BODY, 100); }, BODY, "", ""},
      {"chunked_body",
       [](const TestHttpRequest&, TestConnection& c) {
         // Two chunks of 5 and 6 bytes (the space counts), then the zero chunk that ends the body.
         // The 11 bytes must come back joined and without the size lines.
         c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
       },
       "hello world", "", ""},
      {"content_encoding_is_not_decoded",
       [](const TestHttpRequest&, TestConnection& c) {
         // These 7 bytes are no gzip stream, so a client that tried to decode them could not
         // return them unchanged.
         c.write(head(200, 7, "Content-Encoding: gzip\r\n") + "notgzip");
       },
       "notgzip", "", ""},
      {"short_body_ends_quietly",
       [](const TestHttpRequest&, TestConnection& c) {
         // 10000 bytes are announced and 3000 sent before the close. The reads give those 3000 and
         // then an empty piece, so a caller that needs the whole body must compare the length
         // itself.
         c.write(head(200, BODY.size()) + BODY.substr(0, 3000));
         c.close();
       },
       BODY.substr(0, 3000), "", ""},
      {"status_404", [](const TestHttpRequest&, TestConnection& c) { test_support::send_response(c, 404, {}, "no"); },
       "", "status", "服务器返回 HTTP 404。"},
      {"status_500", [](const TestHttpRequest&, TestConnection& c) { test_support::send_response(c, 500, {}, ""); }, "",
       "status", "服务器返回 HTTP 500。"},
      {"redirect_without_location_is_a_status",
       [](const TestHttpRequest&, TestConnection& c) { test_support::send_response(c, 302, {}, ""); }, "", "status",
       "服务器返回 HTTP 302。"},
      {"stall_before_headers", [](const TestHttpRequest&, TestConnection& c) { c.wait_for(std::chrono::seconds(10)); },
       "", "network", "网络连接超时"},
      {"stall_in_body",
       [](const TestHttpRequest&, TestConnection& c) {
         // The first read asks for 4096 bytes and gets 100, so it is still waiting when the
         // silence outlasts the 300 ms limit set in the test.
         c.write(head(200, BODY.size()) + BODY.substr(0, 100));
         c.wait_for(std::chrono::seconds(10));
       },
       "", "network", "网络连接超时"},
      {"reset_in_body",
       [](const TestHttpRequest&, TestConnection& c) {
         c.write(head(200, BODY.size()) + BODY.substr(0, 100));
         // The pause gives the 100 bytes time to arrive before the reset, and stays well below the
         // 300 ms limit so that the failure is the reset and not a time-out. The read size of
         // 100000 exceeds the whole body, so the first read cannot be satisfied before the reset.
         c.wait_for(std::chrono::milliseconds(50));
         c.reset();
       },
       "", "network", "网络连接中断：连接被重置", 100000},
  };
}

class HttpClientTest : public ::testing::TestWithParam<ClientRow> {};

// Runs one row: the request and all reads share one try block, so a failure may come from
// http_send or from a later read. What was caught is reduced to a kind and a text, which are
// compared after the block.
TEST_P(HttpClientTest, DeliversOrFails) {
  const ClientRow& row = GetParam();
  TestHttpServer server(row.handler);
  ai_runtime::HttpRequest request;
  request.url = server.base_url() + "/f";
  // Short, so that the stalling rows finish quickly, yet far above the 1 ms gaps of trickle().
  request.timeout_ms = 300;

  std::string body, failure, text;
  int status = 0;
  auto started = std::chrono::steady_clock::now();
  try {
    auto response = ai_runtime::http_send(request);
    for (;;) {
      std::string piece = response.read(row.read_size);
      // An empty piece is the only sign of the end of the body; a short piece is not.
      if (piece.empty()) break;
      // A read waits for the whole amount unless the body ends first.
      if (body.size() + piece.size() < row.expected_body.size()) {
        // For 10000 bytes in reads of 4096 this checks the first two pieces; the third reaches the
        // end and may be short. Rows that expect a failure have an empty expected_body, so it
        // never runs for them.
        EXPECT_EQ(piece.size(), row.read_size);
      }
      body += piece;
    }
  } catch (const ai_runtime::HttpStatusError& e) {
    failure = "status";
    text = e.what();
    status = e.status();
  } catch (const ai_runtime::NetworkError& e) {
    failure = "network";
    text = e.what();
  }
  // Taken before the server is stopped, so that the time needed for stopping does not count
  // against the limit.
  auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(failure, row.expected_failure) << text;
  EXPECT_TRUE(starts_with(text, row.failure_text_prefix)) << text;
  if (failure.empty()) {
    EXPECT_EQ(body, row.expected_body);
  }
  if (failure == "status") {
    // Builds the whole sentence from status(), so the number in the text and the one the exception
    // carries must agree.
    EXPECT_EQ(text, "服务器返回 HTTP " + std::to_string(status) + "。");
  }
  // The limit is the wait for data, not the 10 s of the stall.
  EXPECT_LT(elapsed, std::chrono::seconds(5));
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(Rows, HttpClientTest, ::testing::ValuesIn(client_rows()),
                         [](const auto& info) { return info.param.name; });

TEST(HttpClient, SendsHeadersAndPostBodyAndFindsReplyHeadersWithoutCase) {
  std::optional<TestHttpRequest> seen;
  TestHttpServer server([&](const TestHttpRequest& r, TestConnection& c) {
    // Only recorded here and checked after the server has stopped. `seen` is declared before the
    // server, so it outlives the handler that holds a reference to it.
    seen = r;
    test_support::send_response(c, 201, {{"X-Reply-Name", "值"}}, "ok");
  });
  ai_runtime::HttpRequest request;
  request.method = "POST";
  request.url = server.base_url() + "/api/generate?x=1";
  request.headers = {{"User-Agent", "Parlavo/2.0.63"}, {"Content-Type", "application/json"}};
  request.body = R"({"prompt":"你好"})";
  auto response = ai_runtime::http_send(request);
  EXPECT_EQ(response.status(), 201);
  // The name is asked for in another case than it was sent, and the value is not ASCII: its UTF-8
  // bytes must come through unchanged.
  EXPECT_EQ(response.header("x-reply-NAME"), "值");
  EXPECT_EQ(response.header("X-Missing"), std::nullopt);
  EXPECT_EQ(response.read_all(), "ok");
  server.stop();
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->target, "/api/generate?x=1");
  EXPECT_EQ(seen->body, R"({"prompt":"你好"})");
  EXPECT_EQ(seen->header("user-agent"), "Parlavo/2.0.63");
}

TEST(HttpClient, RefusedConnectionIsANetworkError) {
  ai_runtime::HttpRequest request;
  // The test relies on nothing starting to listen on this port between the moment it is picked and
  // the connect.
  request.url = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/f";
  request.timeout_ms = 2000;
  EXPECT_THROW(ai_runtime::http_send(request), ai_runtime::NetworkError);
}

#ifndef _WIN32
// HTTPS with a CA made for the test; the library trusts it only through
// PARLAVO_TEST_CA_FILE.
class HttpsTest : public ::testing::Test {
 protected:
  // The certificates come first because the hub is built with the server's. The CA variable is
  // left to each test, which decides whether the client trusts them.
  void SetUp() override {
    certs_ = test_support::make_test_certificates(sandbox_.base() / "certs");
    hub_ = std::make_unique<test_support::ModelHub>(test_support::HubContent::from_bytes(BODY),
                                                    test_support::HubOptions{}, certs_.server);
  }
  std::string get(const std::string& url) {
    ai_runtime::HttpRequest request;
    request.url = url;
    request.timeout_ms = 5000;
    return ai_runtime::http_send(request).read_all();
  }
  // Declared first and so destroyed last: the hub is gone before the sandbox under whose base the
  // certificates were made.
  test_support::Sandbox sandbox_;
  test_support::TestCertificates certs_;
  std::unique_ptr<test_support::ModelHub> hub_;
};

TEST_F(HttpsTest, TrustedTestCaServesTheFile) {
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.ca));
  EXPECT_EQ(get(hub_->url()), BODY);
}

TEST_F(HttpsTest, UnknownCertificateIsRefused) {
  // Same hub and same certificate as in the test above; only the CA file named here differs, so
  // the refusal comes from the missing trust.
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.server.key.parent_path() / "none.pem"));
  EXPECT_THROW(get(hub_->url()), ai_runtime::NetworkError);
}

TEST_F(HttpsTest, RedirectFromHttpsToHttpIsRefused) {
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.ca));
  test_support::ModelHub plain(test_support::HubContent::from_bytes(BODY));
  test_support::HubOptions redirect;
  redirect.fault = test_support::HubFault::redirect;
  redirect.redirect_to = plain.url();
  hub_->set_options(redirect);
  try {
    get(hub_->url());
    ADD_FAILURE() << "no failure";
  } catch (const ai_runtime::NetworkError& e) {
    EXPECT_EQ(std::string(e.what()), "拒绝从 https 重定向到 http：" + plain.url() + "（curl 1）。");
  }
  // The refusal must come before anything is sent: the plain hub may not see even one request.
  EXPECT_TRUE(plain.requests().empty());
}

struct RefusedCertificateRow {
  test_support::CertificateFlaw flaw;
  std::string text;
};

// Each certificate a user may meet refused, in Chinese with curl's code; the
// download gives up at once, since every attempt would be refused alike.
TEST_F(HttpsTest, RefusedCertificatesSayWhyAndAreNotTriedAgain) {
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.ca));
  const std::vector<RefusedCertificateRow> rows = {
      {test_support::CertificateFlaw::self_signed, "服务器证书不受信任（curl 60）。"},
      {test_support::CertificateFlaw::expired, "服务器证书已过期（curl 60）。"},
      {test_support::CertificateFlaw::other_name, "服务器证书与服务器名称 127.0.0.1 不符（curl 60）。"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The flaw is the only thing that changes from row to row; the client trusts the same test CA
    // throughout.
    auto files = test_support::make_flawed_certificate(certs_, sandbox_.base() / "flawed", row.flaw);
    test_support::ModelHub hub(test_support::HubContent::from_bytes(BODY), test_support::HubOptions{}, files);
    try {
      get(hub.url());
      ADD_FAILURE() << "no failure";
    } catch (const ai_runtime::CertificateRefused& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }

    sandbox_.set_env("PARLAVO_TEST_MODEL_URL", hub.url());
    sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(BODY.size()));
    std::vector<int> pauses;
    // The observer holds a reference to the local `pauses`, so it has to be cleared below before
    // the vector goes out of scope. A pause recorded here would mean that another attempt was
    // planned.
    ai_runtime::set_pause_observer([&](int seconds) { pauses.push_back(seconds); });
    std::vector<std::string> lines;
    try {
      ai_runtime::download_model(sandbox_.base() / "m.gguf", {},
                                 [&](const std::string& line) { lines.push_back(line); });
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& e) {
      // The download puts its own prefix before the text that the plain request gave, so the
      // reason reaches the user word for word.
      EXPECT_EQ(std::string(e.what()), "魔搭模型下载失败：" + row.text);
    }
    ai_runtime::set_pause_observer({});
    EXPECT_TRUE(pauses.empty()) << "a refused certificate was tried again";
    EXPECT_TRUE(lines.empty());
  }
}

// A certificate refused only at the second host of a redirect (a CDN whose
// certificate lapsed) is refused as any other: said so, and not tried again.
TEST_F(HttpsTest, CertificateRefusedOnlyAfterARedirectIsNotTriedAgain) {
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.ca));
  auto files =
      test_support::make_flawed_certificate(certs_, sandbox_.base() / "flawed", test_support::CertificateFlaw::expired);
  // The first host keeps its good certificate and only redirects, so the handshake fails at the
  // second one.
  test_support::ModelHub cdn(test_support::HubContent::from_bytes(BODY), test_support::HubOptions{}, files);
  test_support::HubOptions redirect;
  redirect.fault = test_support::HubFault::redirect;
  redirect.redirect_to = cdn.url();
  hub_->set_options(redirect);
  sandbox_.set_env("PARLAVO_TEST_MODEL_URL", hub_->url());
  sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(BODY.size()));
  std::vector<int> pauses;
  ai_runtime::set_pause_observer([&](int seconds) { pauses.push_back(seconds); });
  try {
    ai_runtime::download_model(sandbox_.base() / "m.gguf");
    ADD_FAILURE() << "no failure";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "魔搭模型下载失败：服务器证书已过期（curl 60）。");
  }
  ai_runtime::set_pause_observer({});
  EXPECT_TRUE(pauses.empty()) << "a refused certificate was tried again";
  // An attempt starts at the first hub, so a single request there shows that the download was not
  // started over.
  EXPECT_EQ(hub_->requests().size(), 1u);
}

TEST_F(HttpsTest, DownloadOverHttpsResumes) {
  sandbox_.set_env("PARLAVO_TEST_CA_FILE", ai_runtime::path_to_utf8(certs_.ca));
  sandbox_.set_env("PARLAVO_TEST_MODEL_URL", hub_->url());
  // The digest covers the whole of BODY, not just the part fetched now, so it fits only if the
  // 1234 bytes on disk and the rest are joined correctly.
  sandbox_.set_env("PARLAVO_TEST_MODEL_SHA256", ai_runtime::sha256_hex(BODY));
  sandbox_.set_env("PARLAVO_TEST_MODEL_SIZE", std::to_string(BODY.size()));
  auto destination = sandbox_.base() / ai_runtime::path_from_utf8("下载") / "Qwen3-8B-Q4_K_M.gguf";
  auto partial = ai_runtime::partial_path_of(destination);
  test_support::Sandbox::write_file(partial, BODY.substr(0, 1234));
  EXPECT_EQ(ai_runtime::download_model(destination), destination);
  EXPECT_EQ(test_support::Sandbox::read_file(destination), BODY);
  // An assertion that stops the test, since the next line indexes the first request.
  ASSERT_EQ(hub_->requests().size(), 1u);
  // The range starts at the first missing byte and its end is inclusive: 1234 bytes held of 10000
  // give bytes=1234-9999.
  EXPECT_EQ(hub_->requests()[0].header("Range"), "bytes=1234-" + std::to_string(BODY.size() - 1));
}
#endif

}  // namespace
}  // namespace download_tests
