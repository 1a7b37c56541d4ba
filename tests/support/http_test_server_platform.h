// The socket and TLS layer under TestHttpServer (http_test_server_posix.cpp
// with BSD sockets and OpenSSL, http_test_server_win.cpp with Winsock).
// Internal to the test support library.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/http_test_server.h"

namespace test_support::detail {

// One accepted connection. recv/send may be called from the connection's
// thread while shutdown() is called from another to unblock it.
class Stream {
 public:
  virtual ~Stream() = default;
  // Completes a TLS handshake where there is one; false on failure.
  virtual bool start() = 0;
  // Bytes read, 0 at the end, negative on an error.
  virtual long recv(char* buffer, std::size_t size) = 0;
  virtual bool send_all(const char* data, std::size_t size) = 0;
  // Unblocks pending calls; the socket stays allocated until close().
  virtual void shutdown() = 0;
  // Abortive close (linger 0).
  virtual void reset() = 0;
  virtual void close() = 0;
};

// Holds a UDP socket on 127.0.0.1:port until the process ends; false when
// another process holds one there. TCP and UDP ports are apart: the hold
// leaves the TCP port free for the program that is to listen on it.
bool hold_udp_port(int port);

// True when a TCP socket could be bound to 127.0.0.1:port just now.
bool tcp_port_free(int port);

class Listener {
 public:
  virtual ~Listener() = default;
  virtual int port() const = 0;
  // Null once the listener was shut down.
  virtual std::shared_ptr<Stream> accept() = 0;
  virtual void shutdown() = 0;
};

std::unique_ptr<Listener> open_listener(const std::string& host, int port, const std::optional<TlsFiles>& tls);

// Appends what `stream` receives to `bytes` until `enough(bytes)` holds;
// false when the connection ends or fails first.
bool receive_until(Stream& stream, std::string& bytes, const std::function<bool(const std::string&)>& enough);

}  // namespace test_support::detail
