// The reasons the user reads when the HTTP client fails: each row of the
// client's table, from loopback servers where the failure can be made, and
// from the table itself for the ones no loopback server can make (a revoked
// certificate, an automatic proxy that fails).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/network_failure.h"
#include "tests/support/http_test_server.h"
#include "tests/support/sandbox.h"
#include "tests/support/scripted_server.h"

#ifdef _WIN32
#include <windows.h>

#include <winhttp.h>
#else
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#endif

namespace {

using namespace test_support::reply_script;

struct Failure {
  std::string text;
  bool certificate_refused = false;
  bool raised = false;
};

Failure fetch(const std::string& url, int timeout_ms = 3000) {
  ai_runtime::HttpRequest request;
  request.url = url;
  request.timeout_ms = timeout_ms;
  Failure failure;
  try {
    ai_runtime::http_send(request).read_all();
  } catch (const ai_runtime::CertificateRefused& e) {
    failure = {e.what(), true, true};
  } catch (const ai_runtime::NetworkError& e) {
    failure = {e.what(), false, true};
  }
  return failure;
}

bool starts_with(const std::string& text, const std::string& start) { return text.rfind(start, 0) == 0; }

// The script closes the connection after each reply, and says so: a client
// that took the connection as kept alive would send its next request into
// the closing socket and fail with a send error instead of what is tested.
std::string redirect_to(const std::string& location) {
  return "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

TEST(NetworkFailure, RefusedConnectionSaysSoWithTheCode) {
  Failure got = fetch("http://127.0.0.1:" + std::to_string(test_support::free_loopback_port()) + "/f");
  ASSERT_TRUE(got.raised);
  EXPECT_FALSE(got.certificate_refused);
#ifdef _WIN32
  EXPECT_EQ(got.text, "无法连接到服务器：连接被拒绝或无法到达（WinHTTP 12029）。");
#else
  EXPECT_EQ(got.text, "无法连接到服务器：连接被拒绝（curl 7）。");
#endif
}

// A name under .invalid is never resolved (RFC 6761).
TEST(NetworkFailure, NameNotResolvedNamesTheHost) {
  Failure got = fetch("http://parlavo-test.invalid/f", 10000);
  ASSERT_TRUE(got.raised);
#ifdef _WIN32
  EXPECT_EQ(got.text, "无法解析服务器地址：parlavo-test.invalid（WinHTTP 12007）。");
#else
  EXPECT_EQ(got.text, "无法解析服务器地址：parlavo-test.invalid（curl 6）。");
#endif
}

// A redirect to an address that is neither http nor https is refused with
// what it is, never as a redirect "to http".
TEST(NetworkFailure, RedirectToAnotherSchemeSaysItIsNotHttps) {
  for (const std::string target : {"file:///etc/passwd", "ftp://127.0.0.1/model.gguf", "data:,hello"}) {
    SCOPED_TRACE(target);
    ScriptedServer server({{send_bytes(redirect_to(target)), close_connection()}});
    Failure got = fetch(server.url("/m"));
    ASSERT_TRUE(got.raised);
    EXPECT_TRUE(starts_with(got.text, "拒绝重定向到不是 https 的地址：" + target)) << got.text;
    EXPECT_EQ(got.text.find("重定向到 http："), std::string::npos) << got.text;
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(NetworkFailure, EndlessRedirectsAreTooMany) {
  ScriptedServer server({{send_bytes(redirect_to("/again")), close_connection()}});
  Failure got = fetch(server.url("/m"));
  ASSERT_TRUE(got.raised);
#ifdef _WIN32
  EXPECT_EQ(got.text, "重定向次数过多（超过 10 次）。");
#else
  EXPECT_EQ(got.text, "重定向次数过多（curl 47）。");
#endif
  EXPECT_EQ(server.requests().size(), 11u);
}

// A Location of 200 KB: curl refuses the header line, WinHTTP follows it to
// an address the test server does not know.
TEST(NetworkFailure, HugeLocationIsRefusedInChinese) {
  const std::string location = "/" + std::string(200 * 1024, 'a');
  ScriptedServer server({{send_bytes(redirect_to(location)), close_connection()},
                         {send_bytes("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"), close_connection()}});
  Failure got = fetch(server.url("/m"));
  ASSERT_TRUE(got.raised);
#ifdef _WIN32
  EXPECT_TRUE(got.text == "服务器返回 HTTP 404。" || starts_with(got.text, "服务器回复的头部过长，无法处理（WinHTTP "))
      << got.text;
#else
  EXPECT_EQ(got.text, "服务器回复的头部过长，无法处理（curl 27）。");
#endif
}

// Whether `text` shows a byte that a status line cannot: a control
// character (C0, DEL or C1) or a byte that is not UTF-8.
bool shows_raw_bytes(const std::string& text) {
  if (!ai_runtime::is_valid_utf8(text)) return true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) return true;
  }
  return false;
}

// A Location is whatever the server writes: a refused redirect shows of it
// valid UTF-8 without control bytes, and no more than a status line holds.
TEST(NetworkFailure, RefusedRedirectShowsNoRawBytesAndNoEndlessAddress) {
  const std::vector<std::string> locations = {
      "ftp://127.0.0.1/\x1b[2J\x01\x7f/m.gguf",
      "ftp://127.0.0.1/\xff\xfe\xc3/m.gguf",
      "ftp://127.0.0.1/\xc2\x9b"
      "31m/m.gguf",
      "ftp://127.0.0.1/" + std::string(20000, 'a'),
  };
  for (const auto& location : locations) {
    SCOPED_TRACE(location.substr(0, 40));
    ScriptedServer server({{send_bytes(redirect_to(location)), close_connection()}});
    Failure got = fetch(server.url("/m"));
    ASSERT_TRUE(got.raised);
    EXPECT_FALSE(shows_raw_bytes(got.text)) << got.text.substr(0, 300);
    EXPECT_LT(got.text.size(), 600u) << got.text.substr(0, 200);
  }
  // The table's own text: the address readable and cut with an ellipsis.
  EXPECT_EQ(ai_runtime::refused_redirect_text("ftp://cdn.example/\x1b[2J\x01\x7f\xc2\x9b\xff/m"),
            "拒绝重定向到不是 https 的地址：ftp://cdn.example/%1B[2J%01%7F%C2%9B\xef\xbf\xbd/m");
  std::string cut = ai_runtime::refused_redirect_text("ftp://cdn.example/" + std::string(20000, 'a'));
  EXPECT_TRUE(cut == "拒绝重定向到不是 https 的地址：ftp://cdn.example/" + std::string(182, 'a') + "…")
      << cut.substr(0, 300);
}

// A handshake that fails for anything but the certificate (the link reset,
// the server's alert, a close) may pass on the next attempt: it is no
// CertificateRefused, and the download tries again.
TEST(NetworkFailure, HandshakeFailuresOtherThanTheCertificateAreTriedAgain) {
  struct Row {
    const char* name;
    ReplyScript script;
  };
  const std::vector<Row> rows = {
      {"reset", {reset_connection()}},
      // A fatal handshake_failure alert.
      {"alert", {send_bytes(std::string("\x15\x03\x03\x00\x02\x02\x28", 7)), close_connection()}},
      {"closed", {close_connection()}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({row.script}, test_support::FirstRead::any_bytes);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/m";
    Failure got = fetch(url);
    ASSERT_TRUE(got.raised);
    EXPECT_FALSE(got.certificate_refused) << got.text;

    test_support::Sandbox sandbox;
    sandbox.set_env("PARLAVO_TEST_MODEL_URL", url);
    sandbox.set_env("PARLAVO_TEST_MODEL_SIZE", "1000");
    sandbox.set_env("PARLAVO_TEST_SECOND_MS", "1");
    const std::size_t before = server.requests().size();
    EXPECT_THROW(ai_runtime::download_model(sandbox.base() / "m.gguf"), std::runtime_error);
    EXPECT_GT(server.requests().size(), before + 1) << "not tried again: " << got.text;
  }
}

#ifndef _WIN32
// An https address through a proxy that refuses the tunnel.
TEST(NetworkFailure, ProxyThatRefusesTheTunnelSaysSo) {
  ScriptedServer proxy({{send_bytes("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"), close_connection()}});
  test_support::Sandbox sandbox;
  for (const char* name : {"NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) sandbox.unset_env(name);
  sandbox.set_env("https_proxy", proxy.url(""));
  sandbox.set_env("HTTPS_PROXY", proxy.url(""));
  Failure got = fetch("https://127.0.0.1:9/m");
  ASSERT_TRUE(got.raised);
  EXPECT_EQ(got.text, "代理服务器拒绝建立连接：HTTP 403（curl 56）。");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(starts_with(proxy.requests()[0], "CONNECT 127.0.0.1:9 ")) << proxy.requests()[0];
}
#endif

#ifndef _WIN32
// A proxy that is set but does not answer: the user is told it is the
// proxy, not the server, that could not be reached.
TEST(NetworkFailure, ProxyThatCannotBeReachedIsNamedAsTheProxy) {
  test_support::Sandbox sandbox;
  for (const char* name : {"NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) sandbox.unset_env(name);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(test_support::free_loopback_port());
  sandbox.set_env("https_proxy", proxy);
  sandbox.set_env("HTTPS_PROXY", proxy);
  Failure got = fetch("https://parlavo-test.invalid/m");
  ASSERT_TRUE(got.raised);
  EXPECT_EQ(got.text, "无法连接到代理服务器：连接被拒绝（curl 7）。");
}

// A proxy that grants the tunnel, then answers in plain HTTP itself: its
// reply is never taken for the server's, and the failure is the encryption's,
// which another attempt may get past.
TEST(NetworkFailure, ProxyThatAnswersInsideTheTunnelIsNotTakenForTheServer) {
  ScriptedServer proxy({{send_bytes("HTTP/1.1 200 Connection established\r\n\r\n"
                                    "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"),
                         pause_ms(200), close_connection()}});
  test_support::Sandbox sandbox;
  for (const char* name : {"NO_PROXY", "no_proxy", "ALL_PROXY", "all_proxy"}) sandbox.unset_env(name);
  sandbox.set_env("https_proxy", proxy.url(""));
  sandbox.set_env("HTTPS_PROXY", proxy.url(""));
  Failure got = fetch("https://127.0.0.1:9/m");
  ASSERT_TRUE(got.raised) << "the proxy's own reply was taken for the server's";
  EXPECT_FALSE(got.certificate_refused) << got.text;
  EXPECT_EQ(got.text, "无法与服务器建立加密连接（curl 35）。");
}
#endif

// Replies that are no HTTP a client can read, or that end in their headers:
// said as such, never as a refused redirect or in the library's English.
TEST(NetworkFailure, UnreadableRepliesSaySoInChinese) {
  struct Row {
    const char* name;
    std::string reply;
    std::vector<std::string> texts;  // what this build's client may say
  };
#ifdef _WIN32
  const std::string unreadable = "服务器的回复无法识别（WinHTTP 12152）。";
  const std::string cut = "网络连接失败：服务器的回复在头部结束之前中断。";
  const std::vector<Row> rows = {
      {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", {unreadable}},
      {"not HTTP at all", "garbage\r\n\r\n", {unreadable}},
      {"TLS to a plain request", std::string("\x16\x03\x01\x00\x05hello", 10), {unreadable}},
      {"header without colon", "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n", {unreadable, cut}},
      {"cut after a header line", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n", {cut}},
  };
#else
  const std::vector<Row> rows = {
      {"status of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 0\r\n\r\n", {"服务器的回复无法识别（curl 1）。"}},
      {"not HTTP at all", "garbage\r\n\r\n", {"服务器的回复无法识别（curl 1）。"}},
      {"TLS to a plain request", std::string("\x16\x03\x01\x00\x05hello", 10), {"服务器的回复无法识别（curl 1）。"}},
      {"header without colon",
       "HTTP/1.1 200 OK\r\nno colon here\r\nContent-Length: 0\r\n\r\n",
       {"服务器的回复无法识别（curl 8）。"}},
      {"cut after a header line",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n",
       {"网络连接失败：服务器的回复在头部结束之前中断。"}},
  };
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedServer server({{send_bytes(row.reply), close_connection()}});
    Failure got = fetch(server.url("/m"));
    ASSERT_TRUE(got.raised);
    EXPECT_FALSE(got.certificate_refused);
    EXPECT_NE(std::find(row.texts.begin(), row.texts.end(), got.text), row.texts.end()) << got.text;
  }
}

struct TableRow {
  ai_runtime::LibraryFailure failure;
  std::string text;
  bool certificate_refused;
};

// The rows as the table gives them, including those that no loopback server
// here can make.
TEST(NetworkFailureTable, EachRowGivesItsReason) {
  auto failure = [](long code, long detail = 0, long os_error = 0, long proxy_status = 0) {
    ai_runtime::LibraryFailure f;
    f.code = code;
    f.certificate_detail = detail;
    f.os_error = os_error;
    f.proxy_status = proxy_status;
    f.host = "modelscope.cn";
    f.library_text = "library's own text";
    return f;
  };
#ifdef _WIN32
  const std::vector<TableRow> rows = {
      {failure(ERROR_WINHTTP_NAME_NOT_RESOLVED), "无法解析服务器地址：modelscope.cn（WinHTTP 12007）。", false},
      {failure(ERROR_WINHTTP_CANNOT_CONNECT), "无法连接到服务器：连接被拒绝或无法到达（WinHTTP 12029）。", false},
      {failure(ERROR_WINHTTP_CONNECTION_ERROR), "网络连接中断：连接被重置（WinHTTP 12030）。", false},
      {failure(ERROR_WINHTTP_SECURE_FAILURE), "服务器证书不受信任（WinHTTP 12175）。", true},
      {failure(ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA),
       "服务器证书不受信任（WinHTTP 12175）。", true},
      {failure(ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID),
       "服务器证书已过期或尚未生效（WinHTTP 12175）。", true},
      {failure(ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID),
       "服务器证书与服务器名称 modelscope.cn 不符（WinHTTP 12175）。", true},
      {failure(ERROR_WINHTTP_SECURE_FAILURE,
               WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED | WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA),
       "服务器证书已被吊销（WinHTTP 12175）。", true},
      {failure(ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED),
       "无法确认服务器证书是否已被吊销（WinHTTP 12175）。", false},
      {failure(ERROR_WINHTTP_SECURE_FAILURE, WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR),
       "无法与服务器建立加密连接（WinHTTP 12175）。", false},
      {failure(ERROR_WINHTTP_SECURE_INVALID_CA), "服务器证书不受信任（WinHTTP 12045）。", true},
      {failure(ERROR_WINHTTP_SECURE_CERT_DATE_INVALID), "服务器证书已过期或尚未生效（WinHTTP 12037）。", true},
      {failure(ERROR_WINHTTP_SECURE_CERT_CN_INVALID), "服务器证书与服务器名称 modelscope.cn 不符（WinHTTP 12038）。",
       true},
      {failure(ERROR_WINHTTP_SECURE_CERT_REVOKED), "服务器证书已被吊销（WinHTTP 12170）。", true},
      {failure(ERROR_WINHTTP_SECURE_CHANNEL_ERROR), "无法与服务器建立加密连接（WinHTTP 12157）。", false},
      {failure(ERROR_WINHTTP_INVALID_SERVER_RESPONSE), "服务器的回复无法识别（WinHTTP 12152）。", false},
      {failure(ERROR_WINHTTP_HEADER_SIZE_OVERFLOW), "服务器回复的头部过长，无法处理（WinHTTP 12182）。", false},
      {failure(ERROR_WINHTTP_AUTODETECTION_FAILED), "代理服务器设置无法使用（WinHTTP 12180）。", false},
      {failure(ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT), "代理服务器设置无法使用（WinHTTP 12167）。", false},
      {failure(ERROR_WINHTTP_SECURE_FAILURE_PROXY), "无法与代理服务器建立加密连接（WinHTTP 12188）。", false},
      {failure(ERROR_WINHTTP_OPERATION_CANCELLED), "网络连接失败：library's own text", false},
  };
#else
  const std::vector<TableRow> rows = {
      {failure(CURLE_COULDNT_RESOLVE_HOST), "无法解析服务器地址：modelscope.cn（curl 6）。", false},
      {failure(CURLE_COULDNT_RESOLVE_PROXY), "无法解析代理服务器地址（curl 5）。", false},
      {failure(CURLE_COULDNT_CONNECT, 0, ECONNREFUSED), "无法连接到服务器：连接被拒绝（curl 7）。", false},
      {failure(CURLE_COULDNT_CONNECT, 0, ENETUNREACH), "无法连接到服务器：网络不可达（curl 7）。", false},
      {failure(CURLE_COULDNT_CONNECT, 0, ETIMEDOUT), "无法连接到服务器（curl 7）。", false},
      {failure(CURLE_PROXY), "代理服务器连接失败（curl 97）。", false},
      {failure(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT),
       "服务器证书不受信任（curl 60）。", true},
      {failure(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_HAS_EXPIRED), "服务器证书已过期（curl 60）。", true},
      {failure(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_NOT_YET_VALID), "服务器证书尚未生效（curl 60）。", true},
      {failure(CURLE_PEER_FAILED_VERIFICATION, X509_V_ERR_CERT_REVOKED), "服务器证书已被吊销（curl 60）。", true},
      {failure(CURLE_PEER_FAILED_VERIFICATION, X509_V_OK), "服务器证书与服务器名称 modelscope.cn 不符（curl 60）。",
       true},
      {failure(CURLE_SSL_INVALIDCERTSTATUS), "服务器证书已被吊销（curl 91）。", true},
      {failure(CURLE_SSL_CONNECT_ERROR), "无法与服务器建立加密连接（curl 35）。", false},
      {failure(CURLE_TOO_MANY_REDIRECTS), "重定向次数过多（curl 47）。", false},
      {failure(CURLE_OUT_OF_MEMORY), "服务器回复的头部过长，无法处理（curl 27）。", false},
      {failure(CURLE_GOT_NOTHING), "网络连接中断：服务器没有返回任何数据（curl 52）。", false},
      {failure(CURLE_RECV_ERROR, 0, ECONNRESET), "网络连接中断：连接被重置（curl 56）。", false},
      {failure(CURLE_SEND_ERROR, 0, EPIPE), "网络连接中断：连接被重置（curl 55）。", false},
      {failure(CURLE_RECV_ERROR, 0, 0, 407), "代理服务器拒绝建立连接：HTTP 407（curl 56）。", false},
      {failure(CURLE_WEIRD_SERVER_REPLY), "服务器的回复无法识别（curl 8）。", false},
      {failure(CURLE_UNSUPPORTED_PROTOCOL), "服务器的回复无法识别（curl 1）。", false},
      {failure(CURLE_PARTIAL_FILE), "网络连接中断：服务器提前关闭了连接（curl 18）。", false},
      {failure(CURLE_BAD_CONTENT_ENCODING), "网络连接失败：library's own text", false},
  };
#endif
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    auto reason = ai_runtime::network_failure_reason(row.failure);
    EXPECT_EQ(reason.text, row.text);
    EXPECT_EQ(reason.certificate_refused, row.certificate_refused);
  }
}

TEST(NetworkFailureTable, RefusedRedirectTellsHttpFromOtherSchemes) {
  EXPECT_EQ(ai_runtime::refused_redirect_text("http://cdn.example/m"),
            "拒绝从 https 重定向到 http：http://cdn.example/m");
  EXPECT_EQ(ai_runtime::refused_redirect_text("HTTP://cdn.example/m"),
            "拒绝从 https 重定向到 http：HTTP://cdn.example/m");
  for (const std::string target : {"file:///C:/Windows/win.ini", "ftp://cdn.example/m", "data:,x"}) {
    EXPECT_EQ(ai_runtime::refused_redirect_text(target), "拒绝重定向到不是 https 的地址：" + target);
  }
}

}  // namespace
