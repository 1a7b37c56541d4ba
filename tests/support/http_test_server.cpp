// The platform-independent part of TestHttpServer: request parsing, the
// per-connection loop and the thread bookkeeping.
#include "tests/support/http_test_server.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/http_test_server_platform.h"

namespace test_support {
namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts matter because std::tolower is undefined for negative char values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string trim_spaces(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

// Reads one request from `stream`, keeping surplus bytes in `pending`. False
// when the connection ended before a whole request arrived.
bool read_request(detail::Stream& stream, std::string& pending, TestHttpRequest& request) {
  auto whole_head = [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; };
  if (!detail::receive_until(stream, pending, whole_head)) return false;
  std::size_t head_end = pending.find("\r\n\r\n");
  std::string head = pending.substr(0, head_end);
  // What remains after the blank line is the start of the body or of the next request.
  pending.erase(0, head_end + 4);

  std::size_t line_end = head.find("\r\n");
  std::string request_line = head.substr(0, line_end);
  auto sp1 = request_line.find(' ');
  // Splitting at the first and last space keeps a target with spaces whole: "GET /a b HTTP/1.1"
  // gives "/a b". With a single space both positions are equal and the request is refused.
  auto sp2 = request_line.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  // The caller passes the same object for each request, so the previous one's headers must go.
  request = TestHttpRequest{};
  request.method = request_line.substr(0, sp1);
  request.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  request.version = request_line.substr(sp2 + 1);
  // For "GET / HTTP/1.1" followed by headers, line_end is 14 and the first header starts at 16.
  // Without headers pos is the head's size and the loop is skipped.
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    std::size_t next = head.find("\r\n", pos);
    // The head was cut before its final line break, so the last header runs to the end.
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      request.headers.emplace_back(trim_spaces(line.substr(0, colon)), trim_spaces(line.substr(colon + 1)));
    }
    pos = next + 2;
  }
  std::size_t length = 0;
  if (auto value = request.header("Content-Length")) length = std::stoull(*value);
  if (!detail::receive_until(stream, pending, [&](const std::string& bytes) { return bytes.size() >= length; })) {
    return false;
  }
  request.body = pending.substr(0, length);
  // Bytes past the body stay in pending, where the next call finds them as the start of the next
  // request.
  pending.erase(0, length);
  return true;
}

}  // namespace

// The condition is tested before the first read, so bytes already at hand can satisfy it without
// blocking. A read may bring more than was needed; the surplus stays in `bytes`.
bool detail::receive_until(Stream& stream, std::string& bytes, const std::function<bool(const std::string&)>& enough) {
  char buffer[16384];
  while (!enough(bytes)) {
    long n = stream.recv(buffer, sizeof buffer);
    if (n <= 0) return false;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> TestHttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

TestConnection::TestConnection(std::shared_ptr<detail::Stream> stream, const std::atomic<bool>* stopping)
    : stream_(std::move(stream)), stopping_(stopping) {}

// A failed send marks the connection closed, so later writes fail at once and close() and reset()
// do nothing; the stream is then left to its destructor.
bool TestConnection::write(std::string_view bytes) {
  if (!open_) return false;
  if (!stream_->send_all(bytes.data(), bytes.size())) {
    open_ = false;
    return false;
  }
  return true;
}

// Whichever of reset() and close() comes first wins, so the close() at the end of serve() does not
// act on a connection the handler has reset.
void TestConnection::reset() {
  if (!open_) return;
  open_ = false;
  stream_->reset();
}

void TestConnection::close() {
  if (!open_) return;
  open_ = false;
  stream_->close();
}

// Sleeps in steps of 5 ms, so a waiting handler notices stop() soon and does not hold up the
// joining of its thread.
bool TestConnection::wait_for(std::chrono::milliseconds duration) const {
  auto until = std::chrono::steady_clock::now() + duration;
  while (std::chrono::steady_clock::now() < until) {
    if (stopping_->load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return !stopping_->load();
}

// Runs one accept thread and one thread per connection. streams_ and threads_ are shared between
// them under mutex_; a connection removes its own stream when it ends, and its thread object waits
// for stop().
class TestHttpServer::Impl {
 public:
  Impl(TestHandler handler, std::string host, int port, std::optional<TlsFiles> tls)
      : handler_(std::move(handler)), host_(std::move(host)), tls_(tls.has_value()) {
    listener_ = detail::open_listener(host_, port, tls);
    // Started last, because accept_loop() uses listener_ and the other members at once.
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~Impl() { stop(); }

  int port() const { return listener_->port(); }
  std::string base_url() const {
    return std::string(tls_ ? "https://" : "http://") + host_ + ":" + std::to_string(port());
  }

  void stop() {
    // The first caller does the teardown; a later one, such as the destructor after an explicit
    // stop(), finds the flag set.
    if (stopping_.exchange(true)) {
      if (accept_thread_.joinable()) accept_thread_.join();
      return;
    }
    // Shutting the listener down unblocks accept(). The accept thread is joined before threads_ is
    // taken, so no connection thread can be added afterwards and missed.
    listener_->shutdown();
    if (accept_thread_.joinable()) accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Unblocks connection threads that are waiting in a read or a send.
      for (auto& stream : streams_) stream->shutdown();
      threads.swap(threads_);
    }
    // Joined without the lock: serve() takes mutex_ at its end, so joining while holding it would
    // deadlock.
    for (auto& thread : threads) thread.join();
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      auto stream = listener_->accept();
      if (!stream) break;
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        stream->close();
        break;
      }
      streams_.push_back(stream);
      // The lambda holds its own reference to the stream, which keeps it alive after serve()
      // removes it from streams_.
      threads_.emplace_back([this, stream] { serve(stream); });
    }
  }

  void serve(std::shared_ptr<detail::Stream> stream) {
    TestConnection connection(stream, &stopping_);
    // The handshake runs on the connection's thread, so a slow client does not hold up
    // accept_loop().
    if (stream->start()) {
      std::string pending;
      TestHttpRequest request;
      while (!stopping_ && connection.is_open() && read_request(*stream, pending, request)) {
        try {
          handler_(request, connection);
        } catch (...) {
          // An exception leaving a thread would end the whole test process; here the peer sees a
          // reset and the loop ends.
          connection.reset();
        }
        auto conn_header = request.header("Connection");
        if (conn_header && iequals(*conn_header, "close")) break;
      }
    }
    connection.close();
    std::lock_guard<std::mutex> lock(mutex_);
    streams_.erase(std::remove(streams_.begin(), streams_.end(), stream), streams_.end());
  }

  TestHandler handler_;
  std::string host_;
  bool tls_;
  std::unique_ptr<detail::Listener> listener_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<detail::Stream>> streams_;
  std::vector<std::thread> threads_;
};

TestHttpServer::TestHttpServer(TestHandler handler, std::string host, int port, std::optional<TlsFiles> tls)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(host), port, std::move(tls))) {}
// Defined here, where Impl is a complete type, as unique_ptr needs; destroying Impl stops the
// server.
TestHttpServer::~TestHttpServer() = default;
int TestHttpServer::port() const { return impl_->port(); }
std::string TestHttpServer::base_url() const { return impl_->base_url(); }
void TestHttpServer::stop() { impl_->stop(); }

std::string reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

bool send_response(TestConnection& connection, int status, const HeaderList& headers, std::string_view body) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason_phrase(status) + "\r\n";
  bool has_length = false;
  for (const auto& [name, value] : headers) {
    // A Content-Length from the caller is kept even if it differs from the body, so a handler can
    // announce 100 bytes, send 10 and produce a short reply.
    if (iequals(name, "Content-Length")) has_length = true;
    head += name + ": " + value + "\r\n";
  }
  if (!has_length) head += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  head += "\r\n";
  // A small reply goes out in one write; from 65536 bytes on, the body is sent separately and not
  // copied.
  if (body.size() < 65536) return connection.write(head + std::string(body));
  return connection.write(head) && connection.write(body);
}

int free_loopback_port() {
  // The range is 20000 to 31999. The search wraps around: with start 11999 the first port is 31999
  // and the next 20000.
  constexpr int FIRST = 20000, COUNT = 12000;
  // A start of its own in each process, so that suites started together do
  // not all try the same ports first.
  static std::mutex mutex;
  static std::minstd_rand next_start(std::random_device{}());
  const std::lock_guard<std::mutex> lock(mutex);
  const int start = static_cast<int>(next_start() % COUNT);
  // A port that fails the TCP check keeps its UDP claim, so later calls pass over it as well.
  for (int i = 0; i < COUNT; ++i) {
    const int port = FIRST + (start + i) % COUNT;
    // The UDP port of the same number is this process's claim, seen by every
    // other test process; the TCP port is checked after the claim, so that a
    // port in use by something else is passed over.
    if (detail::hold_udp_port(port) && detail::tcp_port_free(port)) return port;
  }
  throw std::runtime_error("test server: no free loopback port left");
}

}  // namespace test_support
