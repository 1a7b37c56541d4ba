// The parts of the HTTP client that do not depend on the platform's library.
#include <string>

#include "ai_runtime/http_client.h"
#include "ai_runtime/text.h"
#include "runtime/network_failure.h"

namespace ai_runtime {

HttpStatusError::HttpStatusError(int status)
    : NetworkError("服务器返回 HTTP " + std::to_string(status) + "。"), status_(status) {}

void raise_network_failure(const LibraryFailure& failure) {
  NetworkFailureReason reason = network_failure_reason(failure);
  // CertificateRefused is itself a NetworkError, so a caller that treats it differently must catch
  // it before NetworkError.
  if (reason.certificate_refused) throw CertificateRefused(reason.text);
  throw NetworkError(reason.text);
}

std::string refused_redirect_text(const std::string& target_url) {
  std::string shown = utf8_replace_invalid(target_url);
  if (ascii_lower(target_url).rfind("http:", 0) == 0) return "拒绝从 https 重定向到 http：" + shown;
  return "拒绝重定向到不是 https 的地址：" + shown;
}

std::string HttpResponse::read_all() {
  std::string all;
  for (;;) {
    std::string piece = read(1 << 20);
    // A body cut short ends here too, so the result can be incomplete without an exception.
    if (piece.empty()) return all;
    all += piece;
  }
}

}  // namespace ai_runtime
