// A raw-socket server whose replies are scripted byte by byte, for faults that
// a well-behaved HTTP server cannot produce: a reply cut after any byte of its
// header block, bytes that trickle in, bodies longer or shorter than
// announced, resets in the middle.
//
// - Each accepted connection first reads one request (the header block and a
//   Content-Length body), then plays the script for that connection: chunks
//   of bytes, pauses, and a closing step. A script without a closing step ends
//   with an orderly close.
// - The exact bytes of every request are kept, in the order of arrival, so a
//   test can check the request as data.
// - Plain HTTP on 127.0.0.1 only, on both builds.
// - A send step blocks until the peer takes the bytes, and stop() waits for
//   it: a body that the client will not read should fit the socket buffers
//   (some 64 KiB), since under Wine even a closed WinHTTP handle may leave
//   its connection open unread.
// - A connection counts as open from its request until its script ends or,
//   for a reply held open until the peer closes, until the peer closes: the
//   count of a server that caps the requests open at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

struct ScriptStep {
  enum class Kind { send, pause, close, reset, until_peer_closes };
  Kind kind = Kind::send;
  std::string bytes;
  std::chrono::milliseconds pause{0};
};
using ReplyScript = std::vector<ScriptStep>;

ScriptStep send_bytes(std::string bytes);
ScriptStep pause_ms(int ms);
ScriptStep close_connection();
ScriptStep reset_connection();
// Holds the connection, sending nothing more, until the peer closes it.
ScriptStep until_peer_closes();
// `bytes` one byte at a time, `every_ms` apart.
ReplyScript trickle(const std::string& bytes, int every_ms);
// Steps of `more` appended to `script`.
ReplyScript& operator+=(ReplyScript& script, const ReplyScript& more);
ReplyScript& operator+=(ReplyScript& script, ScriptStep step);

// The script of the connection with this index (0 for the first), given the
// exact bytes of the request it carried.
using ScriptChooser = std::function<ReplyScript(std::size_t connection, const std::string& request)>;

// What a connection must bring before its script plays: a whole request, or
// any first bytes (a TLS ClientHello, for a fault in the handshake).
enum class FirstRead { request, any_bytes };

class ScriptedServer {
 public:
  // One script per connection in order; connections past the list get the
  // last one.
  explicit ScriptedServer(std::vector<ReplyScript> scripts, FirstRead first_read = FirstRead::request);
  explicit ScriptedServer(ScriptChooser chooser, FirstRead first_read = FirstRead::request);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT" followed by `path`.
  std::string url(const std::string& path = "/") const;
  // The raw bytes of each request received so far.
  std::vector<std::string> requests() const;
  // The connections open now. A close is counted once the connection's
  // thread sees it, a little after the peer may have sent its next request.
  std::size_t open_now() const;
  void stop();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// The value of header `name` (any case) in raw request bytes; empty when the
// request has none.
std::string request_header(const std::string& request, const std::string& name);
// The request target of raw request bytes ("/a/b?q").
std::string request_target(const std::string& request);

// The words of a reply script and its server, for a test file to bring in at
// once: `using namespace test_support::reply_script;`.
namespace reply_script {
using test_support::close_connection;
using test_support::pause_ms;
using test_support::ReplyScript;
using test_support::reset_connection;
using test_support::ScriptedServer;
using test_support::send_bytes;
using test_support::trickle;
using test_support::until_peer_closes;
}  // namespace reply_script

}  // namespace test_support
