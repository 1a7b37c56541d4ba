// BSD sockets and OpenSSL under TestHttpServer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "tests/support/http_test_server_platform.h"

namespace test_support {
namespace detail {
namespace {

// The listener and its streams share the context, which is freed when the last of them lets go.
struct SslCtxDeleter {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

// A null ctx_ means plain HTTP: ssl_ then stays null and calls go straight to the socket.
class SocketStream : public Stream {
 public:
  SocketStream(int fd, SslCtxPtr ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  ~SocketStream() override {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }

  bool start() override {
    if (!ctx_) return true;
    ssl_ = SSL_new(ctx_.get());
    if (!ssl_) return false;
    SSL_set_fd(ssl_, fd_);
    return SSL_accept(ssl_) == 1;
  }

  long recv(char* buffer, std::size_t size) override {
    if (ssl_) {
      int n = SSL_read(ssl_, buffer, static_cast<int>(size));
      // Only the peer's orderly TLS close counts as the end (0); other failures, a cut connection
      // included, give -1.
      return n > 0 ? n : (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN ? 0 : -1);
    }
    ssize_t n;
    do {
      n = ::recv(fd_, buffer, size, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<long>(n);
  }

  bool send_all(const char* data, std::size_t size) override {
    while (size > 0) {
      long n;
      if (ssl_) {
        // SSL_write takes an int length, so large data goes in pieces of at most 1 MiB; 3 MiB
        // needs at least three calls.
        n = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
        if (n <= 0) return false;
      } else {
        // MSG_NOSIGNAL turns writing to a vanished peer into an error instead of a SIGPIPE.
        n = ::send(fd_, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
      }
      // A send may accept only part of the data, so the loop goes on with the rest.
      data += n;
      size -= static_cast<std::size_t>(n);
    }
    return true;
  }

  void shutdown() override {
    // Keeps release() from swapping the descriptor during the call.
    std::lock_guard<std::mutex> lock(mutex_);
    ::shutdown(fd_, SHUT_RDWR);
  }

  void reset() override {
    // Linger on with a time of zero makes the close in release() drop unsent data and send RST, so
    // it must be set before that.
    linger lin{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &lin, sizeof lin);
    ::shutdown(fd_, SHUT_RD);
    release();
  }

  void close() override {
    // Sends the TLS closing alert, which must go out before the write side is shut; it does not
    // wait for the peer's.
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
    release();
  }

 private:
  // The descriptor stays open (and so unique) until the stream is destroyed,
  // so that a late shutdown() from the server never hits a reused number;
  // an abortive reset needs the real close, which happens here.
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ssl_) {
      SSL_free(ssl_);
      // Cleared so that the destructor does not free it again.
      ssl_ = nullptr;
    }
    if (fd_ >= 0) {
      ::close(fd_);
      // fd_ now names a fresh, unconnected socket, on which a late shutdown() merely fails. If
      // none can be made, fd_ is negative and the destructor skips it.
      fd_ = dup_placeholder();
    }
  }
  static int dup_placeholder() { return ::socket(AF_INET, SOCK_STREAM, 0); }

  int fd_;
  SslCtxPtr ctx_;
  SSL* ssl_ = nullptr;
  // Guards the change of fd_ and ssl_ in release(). recv() and send_all() do not take it, or
  // shutdown() could not reach a blocked call.
  std::mutex mutex_;
};

class SocketListener : public Listener {
 public:
  SocketListener(const std::string& host, int port, const std::optional<TlsFiles>& tls) {
    // Applies to the whole process; SSL_write has no counterpart to MSG_NOSIGNAL.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls) {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, tls->cert.c_str()) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx, tls->key.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx) SSL_CTX_free(ctx);
        throw std::runtime_error("test server: cannot load the TLS certificate or key");
      }
      ctx_ = SslCtxPtr(ctx, SslCtxDeleter{});
    }
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("test server: socket() failed");
    int one = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The failure paths close fd_ themselves, since a throwing constructor gets no destructor
    // call.
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      ::close(fd_);
      throw std::runtime_error("test server: not an IPv4 address: " + host);
    }
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) {
      ::close(fd_);
      throw std::runtime_error("test server: cannot listen on " + host + ":" + std::to_string(port) + ": " +
                               std::strerror(errno));
    }
    socklen_t len = sizeof addr;
    // With port 0 the system picks the port, so the real number is read back.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SocketListener() override { ::close(fd_); }

  int port() const override { return port_; }

  std::shared_ptr<Stream> accept() override {
    for (;;) {
      int fd = ::accept(fd_, nullptr, nullptr);
      if (fd >= 0) {
        int one = 1;
        // Small writes leave at once instead of being gathered, so the client sees the handler's
        // own timing.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return std::make_shared<SocketStream>(fd, ctx_);
      }
      // A signal or a client that gave up early is no reason to stop listening; other errors
      // return null, which ends accept_loop().
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return nullptr;
    }
  }

  // Wakes a blocked accept() but leaves the descriptor open until the destructor, so its number
  // cannot be reused while the accept thread runs.
  void shutdown() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  int fd_ = -1;
  int port_ = 0;
  SslCtxPtr ctx_;
};

}  // namespace

std::unique_ptr<Listener> open_listener(const std::string& host, int port, const std::optional<TlsFiles>& tls) {
  return std::make_unique<SocketListener>(host, port, tls);
}

bool hold_udp_port(int port) {
  // Not inherited: the tool and the stand-ins that a test starts must not
  // hold the test process's claims after it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;  // kept open for good
  ::close(fd);
  return false;
}

bool tcp_port_free(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Without SO_REUSEADDR, a port with connections in TIME_WAIT counts as taken. The socket never
  // listens or connects, so closing it leaves the port free at once.
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace detail

}  // namespace test_support
