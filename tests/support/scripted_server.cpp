// The scripted raw-socket server, on the socket layer of TestHttpServer.
#include "tests/support/scripted_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tests/support/http_test_server_platform.h"

namespace test_support {
namespace {

// The cast to unsigned char matters for bytes above 127: std::tolower has undefined behaviour for
// negative values other than EOF.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

ScriptStep send_bytes(std::string bytes) { return {ScriptStep::Kind::send, std::move(bytes), {}}; }
ScriptStep pause_ms(int ms) { return {ScriptStep::Kind::pause, {}, std::chrono::milliseconds(ms)}; }
ScriptStep close_connection() { return {ScriptStep::Kind::close, {}, {}}; }
ScriptStep reset_connection() { return {ScriptStep::Kind::reset, {}, {}}; }
ScriptStep until_peer_closes() { return {ScriptStep::Kind::until_peer_closes, {}, {}}; }

// Pauses go between bytes, with none before the first or after the last: "abc" with 10 gives send
// a, pause 10, send b, pause 10, send c. Empty input gives an empty script.
ReplyScript trickle(const std::string& bytes, int every_ms) {
  ReplyScript script;
  for (char c : bytes) {
    if (!script.empty()) script.push_back(pause_ms(every_ms));
    script.push_back(send_bytes(std::string(1, c)));
  }
  return script;
}

ReplyScript& operator+=(ReplyScript& script, const ReplyScript& more) {
  script.insert(script.end(), more.begin(), more.end());
  return script;
}

ReplyScript& operator+=(ReplyScript& script, ScriptStep step) {
  script.push_back(std::move(step));
  return script;
}

// Searches the header block alone, so body text that looks like a header is not matched. The first
// match wins. For name "Content-Length", the line "content-length: 12" yields "12", with blanks
// and tabs trimmed from both ends.
std::string request_header(const std::string& request, const std::string& name) {
  std::string head = request.substr(0, request.find("\r\n\r\n"));
  std::string wanted = lower(name) + ":";
  // Starts at the line break that ends the request line, which is therefore not tested as a
  // header.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (lower(line.substr(0, wanted.size())) == wanted) {
      std::string value = line.substr(wanted.size());
      value.erase(0, value.find_first_not_of(" \t"));
      // For an empty or all-blank value find_last_not_of gives npos, and npos + 1 wraps to 0, so
      // the erase leaves an empty string.
      value.erase(value.find_last_not_of(" \t") + 1);
      return value;
    }
    pos = end;
  }
  return {};
}

// Takes what lies between the first and last space of the request line: in "GET /a/b?q HTTP/1.1"
// these are at 3 and 10, giving the six characters "/a/b?q". A line with fewer than two spaces
// yields an empty string.
std::string request_target(const std::string& request) {
  std::string line = request.substr(0, request.find("\r\n"));
  auto first = line.find(' ');
  auto last = line.rfind(' ');
  if (first == std::string::npos || last == first) return {};
  return line.substr(first + 1, last - first - 1);
}

// Runs one acceptor thread and one worker thread per accepted connection. mutex_ guards stopping_,
// streams_, workers_, requests_ and open_, which these threads share with the callers. It is not
// held while a worker does socket work, runs the chooser or is joined.
class ScriptedServer::Impl {
 public:
  Impl(ScriptChooser chooser, FirstRead first_read) : chooser_(std::move(chooser)), first_read_(first_read) {
    // Port 0 lets the system pick a free port, which port() then reports. The listener must exist
    // before the acceptor thread starts, since accept_loop uses it at once.
    listener_ = detail::open_listener("127.0.0.1", 0, std::nullopt);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~Impl() { stop(); }

  int port() const { return listener_->port(); }

  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

  std::size_t open_now() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_;
  }

  // The order matters. Setting stopping_ and shutting the streams down under one lock means that a
  // connection is either in streams_ already or is turned away by accept_loop. The acceptor is
  // joined before workers_ is taken, so no worker can be added afterwards. A repeated call returns
  // at once.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
      for (auto& stream : streams_) stream->shutdown();
    }
    wake_.notify_all();
    listener_->shutdown();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    // Joined without the lock, because each worker needs mutex_ to finish.
    for (auto& worker : workers) worker.join();
  }

 private:
  void accept_loop() {
    // The index counts accepted connections, including those that end before their request is
    // read, so it need not match a position in requests().
    for (std::size_t index = 0;; ++index) {
      std::shared_ptr<detail::Stream> stream = listener_->accept();
      std::lock_guard<std::mutex> lock(mutex_);
      // stopping_ is checked under the same lock that adds the stream and worker, so stop() cannot
      // miss a connection accepted just as it runs.
      if (!stream || stopping_) {
        if (stream) stream->close();
        return;
      }
      streams_.push_back(stream);
      workers_.emplace_back([this, stream, index] { serve(stream, index); });
    }
  }

  // Reads one request: the header block and a body of its Content-Length.
  static bool read_request(detail::Stream& stream, std::string& request) {
    auto whole_head = [](const std::string& bytes) { return bytes.find("\r\n\r\n") != std::string::npos; };
    if (!detail::receive_until(stream, request, whole_head)) return false;
    std::size_t head_end = request.find("\r\n\r\n");
    std::string length_text = request_header(request, "Content-Length");
    std::size_t length = length_text.empty() ? 0 : std::stoull(length_text);
    // The 4 is the length of the blank line's "\r\n\r\n": with head_end 50 and a Content-Length of
    // 10, the request is whole at 64 bytes.
    return detail::receive_until(stream, request,
                                 [&](const std::string& bytes) { return bytes.size() >= head_end + 4 + length; });
  }

  // Sleeps up to `duration`; false when the server is stopping.
  bool wait(std::chrono::milliseconds duration) {
    std::unique_lock<std::mutex> lock(mutex_);
    // wait_for returns the predicate's value: false after a full pause, true once stop() has set
    // stopping_, even if that happened before the wait began.
    return !wake_.wait_for(lock, duration, [this] { return stopping_; });
  }

  // Plays one connection from its first read to its end on a worker thread. The stream is shared
  // with streams_, which lets stop() shut it down while this thread is blocked on it.
  void serve(const std::shared_ptr<detail::Stream>& stream, std::size_t index) {
    // Counted as open from its request on, until serve returns, whichever
    // step ended it.
    struct Closing {
      Impl& server;
      bool counted = false;
      // Takes mutex_, so serve must not return while holding it. It runs after the stream was
      // closed or reset, so open_ drops slightly later than the peer can notice.
      ~Closing() {
        std::lock_guard<std::mutex> lock(server.mutex_);
        if (counted) --server.open_;
      }
    } closing{*this};
    std::string request;
    auto first_bytes = [](const std::string& bytes) { return !bytes.empty(); };
    bool read =
        stream->start() && (first_read_ == FirstRead::request ? read_request(*stream, request)
                                                              : detail::receive_until(*stream, request, first_bytes));
    if (!read) {
      stream->close();
      return;
    }
    {
      // Recorded before the script is chosen, so a client that has seen any byte of the reply
      // finds its request in requests().
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      ++open_;
      closing.counted = true;
    }
    // Called without the lock, so the chooser may itself ask for requests() or open_now(). Several
    // workers can be in it at the same time, so state it shares needs its own protection.
    ReplyScript script = chooser_(index, request);
    for (const ScriptStep& step : script) {
      switch (step.kind) {
        case ScriptStep::Kind::send:
          if (!stream->send_all(step.bytes.data(), step.bytes.size())) {
            stream->close();
            return;
          }
          break;
        case ScriptStep::Kind::pause:
          if (!wait(step.pause)) {
            stream->close();
            return;
          }
          break;
        case ScriptStep::Kind::close:
          stream->close();
          return;
        case ScriptStep::Kind::reset:
          stream->reset();
          return;
        case ScriptStep::Kind::until_peer_closes: {
          // The client sends nothing after its request: a read ends only when
          // it closes (or stop() shuts the stream down).
          char ignored[256];
          while (stream->recv(ignored, sizeof ignored) > 0) {
          }
          stream->close();
          return;
        }
      }
    }
    // Reached when the script runs out without a closing step, including an empty script.
    stream->close();
  }

  ScriptChooser chooser_;
  FirstRead first_read_;
  std::unique_ptr<detail::Listener> listener_;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  // Entries stay for the server's lifetime, so stop() also calls shutdown on streams whose scripts
  // have ended.
  std::vector<std::shared_ptr<detail::Stream>> streams_;
  std::vector<std::thread> workers_;
  std::vector<std::string> requests_;
  std::size_t open_ = 0;
};

ScriptedServer::ScriptedServer(std::vector<ReplyScript> scripts, FirstRead first_read)
    : ScriptedServer(ScriptChooser([scripts = std::move(scripts)](std::size_t index, const std::string&) {
                       // Must precede the line below, where size() - 1 would wrap around for an
                       // empty list. The empty script closes each connection after its request.
                       if (scripts.empty()) return ReplyScript{};
                       // With three scripts, connection 1 gets the second one and connection 5
                       // gets min(5, 2) = 2, the last.
                       return scripts[std::min(index, scripts.size() - 1)];
                     }),
                     first_read) {}
ScriptedServer::ScriptedServer(ScriptChooser chooser, FirstRead first_read)
    : impl_(std::make_unique<Impl>(std::move(chooser), first_read)) {}
// Defined here, where Impl is a complete type, as unique_ptr needs in order to delete it.
ScriptedServer::~ScriptedServer() = default;

int ScriptedServer::port() const { return impl_->port(); }
std::string ScriptedServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}
std::vector<std::string> ScriptedServer::requests() const { return impl_->requests(); }
std::size_t ScriptedServer::open_now() const { return impl_->open_now(); }
void ScriptedServer::stop() { impl_->stop(); }

}  // namespace test_support
