// The parts of the HTTP client that do not depend on the platform's library.
#include <string>
#include <string_view>

#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/network_failure.h"

namespace ai_runtime {

HttpStatusError::HttpStatusError(int status)
    : NetworkError("服务器返回 HTTP " + std::to_string(status) + "。"), status_(status) {}

void raise_network_failure(const LibraryFailure& failure) {
  NetworkFailureReason reason = network_failure_reason(failure);
  if (reason.certificate_refused) throw CertificateRefused(reason.text);
  throw NetworkError(reason.text);
}

namespace {

// A Location as a reason may show it: the server chooses its bytes and its
// length. What is not UTF-8 is replaced, a control character (C0, DEL, C1)
// is written as %XX as in an address, and the address is cut after 200
// bytes, since the reason ends up in a status line.
std::string shown_address(std::string_view address) {
  constexpr std::size_t LONGEST = 200;
  const std::string valid = utf8_replace_invalid(address);
  std::string shown;
  for (std::size_t i = 0; i < valid.size();) {
    const auto lead = static_cast<unsigned char>(valid[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
    std::string piece = valid.substr(i, length);
    const bool control =
        lead < 0x20 || lead == 0x7f || (lead == 0xc2 && static_cast<unsigned char>(piece.back()) < 0xa0);
    if (control) {
      std::string escaped;
      for (unsigned char byte : piece) {
        constexpr char HEX[] = "0123456789ABCDEF";
        escaped += {'%', HEX[byte >> 4], HEX[byte & 0xf]};
      }
      piece = escaped;
    }
    if (shown.size() + piece.size() > LONGEST) return shown + "…";
    shown += piece;
    i += length;
  }
  return shown;
}

}  // namespace

std::string refused_redirect_text(const std::string& target_url) {
  std::string shown = shown_address(target_url);
  if (ascii_lower(target_url).rfind("http:", 0) == 0) return "拒绝从 https 重定向到 http：" + shown;
  return "拒绝重定向到不是 https 的地址：" + shown;
}

std::string HttpResponse::read_all() {
  std::string all;
  for (;;) {
    std::string piece = read(1 << 20);
    if (piece.empty()) return all;
    all += piece;
  }
}

}  // namespace ai_runtime
