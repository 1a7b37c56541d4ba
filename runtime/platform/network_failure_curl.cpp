// libcurl's failures as the user reads them: one row per CURLcode a user
// meets, refined by the certificate check's result and the socket's errno.
#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <string>

#include "ai_runtime/platform/text.h"
#include "runtime/platform/network_failure.h"

namespace ai_runtime {
namespace {

std::string with_code(const std::string& reason, long code) {
  return reason + "（curl " + std::to_string(code) + "）。";
}

bool reset_by_peer(long os_error) { return os_error == ECONNRESET || os_error == EPIPE; }

std::string certificate_reason(const LibraryFailure& failure) {
  // curl compares the name itself once the chain was found good, and then
  // gives no result of OpenSSL's (or 1, "unspecified"); only its text tells.
  if (failure.library_text.find("target host name") != std::string::npos) {
    return "服务器证书与服务器名称 " + failure.host + " 不符";
  }
  switch (failure.certificate_detail) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "服务器证书已过期";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "服务器证书尚未生效";
    case X509_V_ERR_CERT_REVOKED:
      return "服务器证书已被吊销";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_OK:
      return "服务器证书与服务器名称 " + failure.host + " 不符";
    default:
      return "服务器证书不受信任";
  }
}

// The scheme named in curl's 'Protocol "ftp" not supported or disabled'.
std::string quoted_scheme(const std::string& text) {
  auto open = text.find('"');
  auto close = open == std::string::npos ? open : text.find('"', open + 1);
  if (close == std::string::npos) return {};
  return text.substr(open + 1, close - open - 1);
}

// Whether the host curl could not reach is a proxy: its "Failed to connect
// to HOST port N" names another host than the address's.
bool proxy_unreachable(const LibraryFailure& failure) {
  const std::string prefix = "Failed to connect to ";
  const std::string& text = failure.library_text;
  if (text.rfind(prefix, 0) != 0) return false;
  const auto end = text.find(" port ", prefix.size());
  if (end == std::string::npos) return false;
  std::string host = failure.host;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return ascii_lower(text.substr(prefix.size(), end - prefix.size())) != ascii_lower(host);
}

}  // namespace

NetworkFailureReason network_failure_reason(const LibraryFailure& failure) {
  const long code = failure.code;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return {with_code("无法解析服务器地址：" + failure.host, code)};
    case CURLE_COULDNT_RESOLVE_PROXY:
      return {with_code("无法解析代理服务器地址", code)};
    case CURLE_COULDNT_CONNECT: {
      const std::string unreachable = proxy_unreachable(failure) ? "无法连接到代理服务器" : "无法连接到服务器";
      if (failure.os_error == ECONNREFUSED) return {with_code(unreachable + "：连接被拒绝", code)};
      if (failure.os_error == ENETUNREACH || failure.os_error == EHOSTUNREACH) {
        return {with_code(unreachable + "：网络不可达", code)};
      }
      return {with_code(unreachable, code)};
    }
    case CURLE_PROXY:
      return {with_code("代理服务器连接失败", code)};
    case CURLE_PEER_FAILED_VERIFICATION:
      return {with_code(certificate_reason(failure), code), true};
    case CURLE_SSL_ISSUER_ERROR:
      return {with_code("服务器证书不受信任", code), true};
    case CURLE_SSL_INVALIDCERTSTATUS:
      return {with_code("服务器证书已被吊销", code), true};
    case CURLE_SSL_CONNECT_ERROR:
      return {with_code("无法与服务器建立加密连接", code)};
    case CURLE_SSL_CACERT_BADFILE:
      return {with_code("无法读取受信任的根证书", code)};
    case CURLE_UNSUPPORTED_PROTOCOL: {
      // curl also says so of a reply that is no HTTP it takes (a status of
      // four digits, HTTP/1.7, bytes of TLS or of nothing at all); only its
      // 'Protocol "ftp" not supported' and 'The redirect target URL could not
      // be parsed: Unsupported URL scheme' (data:) are a refused scheme. Every
      // address this client is given is http or https: such a scheme comes
      // from a redirect.
      const std::string& text = failure.library_text;
      if (text.find("Protocol \"") == std::string::npos && text.find("redirect") == std::string::npos) {
        return {with_code("服务器的回复无法识别", code)};
      }
      std::string target = failure.target_url;
      if (target.empty()) target = quoted_scheme(failure.library_text) + ":";
      return {with_code(refused_redirect_text(target), code)};
    }
    case CURLE_TOO_MANY_REDIRECTS:
      return {with_code("重定向次数过多", code)};
    case CURLE_OUT_OF_MEMORY:
      // What a header line longer than curl takes (a huge Location) ends with.
      return {with_code("服务器回复的头部过长，无法处理", code)};
    case CURLE_WEIRD_SERVER_REPLY:
      return {with_code("服务器的回复无法识别", code)};
    case CURLE_PARTIAL_FILE:
      return {with_code("网络连接中断：服务器提前关闭了连接", code)};
    case CURLE_GOT_NOTHING:
      return {with_code("网络连接中断：服务器没有返回任何数据", code)};
    case CURLE_SEND_ERROR:
      if (reset_by_peer(failure.os_error)) return {with_code("网络连接中断：连接被重置", code)};
      return {with_code("网络连接中断：发送数据失败", code)};
    case CURLE_RECV_ERROR:
      if (failure.proxy_status >= 300) {
        return {with_code("代理服务器拒绝建立连接：HTTP " + std::to_string(failure.proxy_status), code)};
      }
      if (reset_by_peer(failure.os_error)) return {with_code("网络连接中断：连接被重置", code)};
      return {with_code("网络连接中断：接收数据失败", code)};
    default:
      return {"网络连接失败：" + utf8_replace_invalid(failure.library_text)};
  }
}

}  // namespace ai_runtime
