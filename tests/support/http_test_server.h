// A small threaded HTTP/1.1 server for tests (plain on both builds, HTTPS with
// OpenSSL on the Linux build only).
//
// - One thread per connection; requests on a connection are served in turn
//   until either side closes it, so keep-alive works when the handler sends a
//   Content-Length.
// - The request body is read by Content-Length only (no chunked uploads).
// - The handler writes the raw response itself through TestConnection, so that
//   broken replies (short bodies, resets, stalls) are easy to produce.
// - stop() (and the destructor) closes the listener and every open connection
//   and joins all threads; a handler that waits should wait with
//   TestConnection::wait_for(), which returns early when the server stops.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test_support {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TestHttpRequest {
  std::string method, target, version;
  HeaderList headers;
  std::string body;
  // The first header of that name, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

namespace detail {
class Stream;
}

class TestConnection {
 public:
  TestConnection(std::shared_ptr<detail::Stream> stream, const std::atomic<bool>* stopping);
  // False once the peer has gone or the connection was closed.
  bool write(std::string_view bytes);
  // Abortive close: the peer sees a reset (RST), not an orderly end.
  void reset();
  // Orderly close after everything written so far.
  void close();
  bool is_open() const { return open_; }
  // Sleeps up to `duration`; returns false early when the server is stopping.
  bool wait_for(std::chrono::milliseconds duration) const;

 private:
  std::shared_ptr<detail::Stream> stream_;
  const std::atomic<bool>* stopping_;
  bool open_ = true;
};

using TestHandler = std::function<void(const TestHttpRequest&, TestConnection&)>;

struct TlsFiles {
  std::filesystem::path cert, key;
};

class TestHttpServer {
 public:
  // Listens on host:port (port 0 picks a free port). Raises std::runtime_error
  // when it cannot listen (or, on Windows, when TLS is asked for).
  explicit TestHttpServer(TestHandler handler, std::string host = "127.0.0.1", int port = 0,
                          std::optional<TlsFiles> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" or "https://..." as the server was opened.
  std::string base_url() const;
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// Writes a status line, the headers, Content-Length (unless the headers carry
// one) and the body. Returns false when the peer has gone.
bool send_response(TestConnection& connection, int status, const HeaderList& headers, std::string_view body);
std::string reason_phrase(int status);

// A TCP port on 127.0.0.1, free a moment ago, for a server that another
// process is to start. No other test process is given it while this one
// lives, and the system hands it to no socket bound to port 0 and no
// outgoing connection: it lies below the systems' ephemeral ranges (Linux
// 32768-60999, Windows 49152-65535). A port the system chose and this
// process let go could be handed at once to another suite's server, which
// then answered in place of the one meant. Throws when none is left.
int free_loopback_port();

}  // namespace test_support
