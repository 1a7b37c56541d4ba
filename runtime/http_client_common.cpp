// The parts of the HTTP client that do not depend on the platform's library.
#include <string>

#include "ai_runtime/http_client.h"

namespace ai_runtime {

HttpStatusError::HttpStatusError(int status)
    : NetworkError("服务器返回 HTTP " + std::to_string(status) + "。"), status_(status) {}

std::string HttpResponse::read_all() {
  std::string all;
  for (;;) {
    std::string piece = read(1 << 20);
    if (piece.empty()) return all;
    all += piece;
  }
}

}  // namespace ai_runtime
