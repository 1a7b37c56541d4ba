// Winsock under TestHttpServer. TLS is not offered on this build: the Windows
// tests use plain HTTP on the loopback interface.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

#include "tests/support/http_test_server_platform.h"

namespace test_support {
namespace detail {
namespace {

void ensure_winsock() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("test server: WSAStartup failed");
}

class SocketStream : public Stream {
 public:
  explicit SocketStream(SOCKET s) : socket_(s) {}
  ~SocketStream() override {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  bool start() override { return true; }
  long recv(char* buffer, std::size_t size) override {
    int n = ::recv(socket_, buffer, static_cast<int>(size), 0);
    return n == SOCKET_ERROR ? -1 : n;
  }
  // A client that stops reading must not hold the server's thread for ever:
  // Wine wakes no send() blocked on a full socket when the socket is closed
  // under it, so the send waits in steps that see a shutdown.
  bool send_all(const char* data, std::size_t size) override {
    SOCKET s = socket_;
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    bool sent = true;
    while (size > 0) {
      if (shut_down_) {
        sent = false;
        break;
      }
      int n = ::send(s, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)), 0);
      if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(s, &writable);
        timeval step{0, 100000};
        ::select(0, nullptr, &writable, nullptr, &step);
        continue;
      }
      if (n == SOCKET_ERROR || n == 0) {
        sent = false;
        break;
      }
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    return sent;
  }
  // Wine does not wake a blocked recv() on shutdown(); closing the socket
  // does, on Windows as well.
  void shutdown() override {
    shut_down_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(socket_, SD_BOTH);
    closesocket(socket_);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }
  void reset() override {
    linger lin{1, 0};
    setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&lin), sizeof lin);
    release();
  }
  void close() override {
    ::shutdown(socket_, SD_SEND);
    release();
  }

 private:
  // Keeps a valid, unconnected socket in place so that a late shutdown() from
  // the server never acts on a reused handle.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    closesocket(socket_);
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  }

  SOCKET socket_;
  std::atomic<bool> shut_down_{false};
  std::mutex mutex_;
};

class SocketListener : public Listener {
 public:
  SocketListener(const std::string& host, int port) {
    ensure_winsock();
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) throw std::runtime_error("test server: socket() failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      closesocket(socket_);
      throw std::runtime_error("test server: not an IPv4 address: " + host);
    }
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(socket_, 64) != 0) {
      int error = WSAGetLastError();
      closesocket(socket_);
      throw std::runtime_error("test server: cannot listen on " + host + ":" + std::to_string(port) + " (error " +
                               std::to_string(error) + ")");
    }
    int len = sizeof addr;
    getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SocketListener() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
  }
  int port() const override { return port_; }
  std::shared_ptr<Stream> accept() override {
    SOCKET listening;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      listening = socket_;
    }
    // Wine does not always wake a blocked accept() when the socket is closed
    // under it (seen while another thread of the process was blocked in a
    // send): wait in steps that see a shutdown.
    for (;;) {
      if (listening == INVALID_SOCKET) return nullptr;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(listening, &readable);
      timeval step{0, 100000};
      int ready = ::select(0, &readable, nullptr, nullptr, &step);
      if (ready > 0) break;
      std::lock_guard<std::mutex> lock(mutex_);
      if (ready == SOCKET_ERROR && socket_ == listening) return nullptr;
      listening = socket_;
    }
    SOCKET s = ::accept(listening, nullptr, nullptr);
    if (s == INVALID_SOCKET) return nullptr;
    BOOL one = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return std::make_shared<SocketStream>(s);
  }
  // Winsock wakes a blocked accept() only when the socket is closed.
  void shutdown() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
  std::mutex mutex_;
};

}  // namespace

std::unique_ptr<Listener> open_listener(const std::string& host, int port, const std::optional<TlsFiles>& tls) {
  if (tls) throw std::runtime_error("test server: HTTPS is offered on the Linux build only");
  return std::make_unique<SocketListener>(host, port);
}

bool hold_udp_port(int port) {
  ensure_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
  if (s == INVALID_SOCKET) return false;
  // Not inherited: the tool and the stand-ins that a test starts must not
  // hold the test process's claims after it.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;  // kept open for good
  closesocket(s);
  return false;
}

bool tcp_port_free(int port) {
  ensure_winsock();
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<u_short>(port));
  bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  closesocket(s);
  return bound;
}

}  // namespace detail

}  // namespace test_support
