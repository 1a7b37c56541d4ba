// A small blocking HTTP(S) client (http_client_curl.cpp on Linux,
// http_client_winhttp.cpp on Windows).
//
// - Server certificates are verified; in test builds the CA of
//   model_identity().extra_ca_file is trusted as well.
// - Redirects are followed with the same request headers; from an https
//   address only to https.
// - `timeout_ms` applies to connecting and to every wait for data, never to the
//   transfer as a whole. A wait that runs out raises NetworkError.
// - No content encoding is decoded: the body is handed over as sent.
// - A final status outside 200..299 raises NetworkError naming the status.
// - A failure of the library raises NetworkError with a short Chinese reason
//   and the library's code, e.g. "无法连接到服务器：连接被拒绝（curl 7）。";
//   a refused certificate raises CertificateRefused.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ai_runtime/platform/platform_base.h"

namespace ai_runtime {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent with POST
  int timeout_ms = 30000;
  // The most that one read from the connection takes at a time: large for a
  // single fast stream, whose per-read cost would limit it; small where many
  // connections run at once, each holding that much.
  std::size_t receive_buffer_bytes = std::size_t{1} << 20;
  // Asked at least every 100 ms while the call waits for the reply's headers
  // (across redirects); once it says so, DownloadCancelled is raised.
  CancelledCallback cancelled;
};

// The reply of the last request after redirects. Move-only: it owns the
// connection, which is released on close() or destruction.
class HttpResponse {
 public:
  class Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  HttpResponse(HttpResponse&&) noexcept;
  HttpResponse& operator=(HttpResponse&&) noexcept;
  ~HttpResponse();

  int status() const;
  // Header by name, regardless of case; the first of that name.
  std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in the order received: a second field of a
  // name may contradict the first.
  std::vector<std::string> header_values(std::string_view name) const;
  // Up to `max_bytes`, waiting until that many have arrived or the body has
  // ended; an empty string at the end of the body (also when the connection
  // ended before the announced length). Raises NetworkError on a reset or a
  // wait that runs out. While it waits, `cancelled` is asked at least every
  // 100 ms; once it says so, the bytes that arrived are handed over at once,
  // and with none arrived DownloadCancelled is raised.
  std::string read(std::size_t max_bytes, const CancelledCallback& cancelled = {});
  // Up to `max_bytes` of what has arrived, waiting no longer than `wait`: it
  // returns once that many are there, the body has ended or the wait is over,
  // so possibly with nothing; body_ended() tells the end of the body from a
  // silent link. Silence across such reads adds up: the request's time-out
  // counts from the last byte that arrived while a read waited, and a silence
  // that reaches it raises NetworkError as in read(). `cancelled` as in read().
  std::string read_for(std::size_t max_bytes, std::chrono::milliseconds wait, const CancelledCallback& cancelled = {});
  // Whether the body has ended and everything of it has been read.
  bool body_ended() const;
  // The rest of the body.
  std::string read_all();
  void close();

 private:
  std::unique_ptr<Impl> impl_;
};

HttpResponse http_send(const HttpRequest& request);

// The NetworkError of a final status outside 200..299, carrying the status so
// that a caller can tell one status from another (a range past the end, 416).
// Its text is "服务器返回 HTTP <status>。".
class HttpStatusError : public NetworkError {
 public:
  explicit HttpStatusError(int status);
  int status() const { return status_; }

 private:
  int status_;
};

// The NetworkError of a server certificate that was refused: untrusted,
// expired, for another name or revoked. The same server is refused again on
// every attempt, so the download does not try again.
class CertificateRefused : public NetworkError {
 public:
  using NetworkError::NetworkError;
};

// A reply whose Content-Length is not a whole number raises UnusableReply
// (ai_runtime.h): here when the platform's library refuses such a header
// itself (curl does), else where the download reads the header. Such a server
// is not one that a retry would help with.

}  // namespace ai_runtime
