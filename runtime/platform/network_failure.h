// The reason a user reads when the platform's HTTP library fails
// (network_failure_curl.cpp, network_failure_winhttp.cpp).
//
// The failures a user meets (a name not resolved, a connection refused or
// reset, a refused certificate, a failed encryption, a refused redirect, a
// proxy that fails, a reply the library cannot take) get a short Chinese
// sentence with the library's code in parentheses, "（curl 7）" or
// "（WinHTTP 12175）"; any other failure keeps the library's own text after
// "网络连接失败：". Time-outs are worded by the client, which knows its limit.
#pragma once

#include <string>

namespace ai_runtime {

// What the library reported, in its own terms.
struct LibraryFailure {
  long code = 0;  // a CURLcode, or a WinHTTP (or Winsock) error
  // curl: the certificate check's result (CURLINFO_SSL_VERIFYRESULT);
  // WinHTTP: the flags of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE.
  long certificate_detail = 0;
  long os_error = 0;         // curl: CURLINFO_OS_ERRNO
  long proxy_status = 0;     // curl: the proxy's reply to CONNECT (CURLINFO_HTTP_CONNECTCODE)
  std::string host;          // the server the request went to
  std::string target_url;    // curl: where a refused redirect led
  std::string library_text;  // the library's own text, UTF-8
};

struct NetworkFailureReason {
  std::string text;
  // The server's certificate was refused (untrusted, expired, for another
  // name, revoked): the same server is refused again on every attempt.
  bool certificate_refused = false;
};

NetworkFailureReason network_failure_reason(const LibraryFailure& failure);

// Raises the NetworkError of `failure`: CertificateRefused (http_client.h)
// for a refused certificate.
[[noreturn]] void raise_network_failure(const LibraryFailure& failure);

// The text of a redirect from an https address that was not followed:
// "拒绝从 https 重定向到 http：" for http, "拒绝重定向到不是 https 的地址："
// for any other scheme (file:, ftp:, data:), then the address.
std::string refused_redirect_text(const std::string& target_url);

}  // namespace ai_runtime
