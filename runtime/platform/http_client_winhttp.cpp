// The HTTP client on WinHTTP, used synchronously. The receive time-out of
// WinHttpSetTimeouts applies to each wait for data. Redirects are followed by
// this file, with the same headers, never from https to http.
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/platform/unique_handle.h"
#include "runtime/platform/network_failure.h"
#include "runtime/platform/url_reference.h"

#include <windows.h>

#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ai_runtime {
namespace {

// The owner of an HINTERNET; WinHTTP gives null for none.
struct InternetHandleTraits {
  using Handle = HINTERNET;
  static Handle invalid() { return nullptr; }
  static bool is_valid(Handle handle) { return handle != nullptr; }
  static void close(Handle handle) { WinHttpCloseHandle(handle); }
};
using ScopedInternet = UniqueHandle<InternetHandleTraits>;

std::string timeout_text(int timeout_ms) {
  std::string span =
      timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " 秒" : std::to_string(timeout_ms) + " 毫秒";
  return "网络连接超时：超过 " + span + "没有收到数据。";
}

// `host` and `secure_flags` (of WINHTTP_CALLBACK_STATUS_SECURE_FAILURE) word
// the reason of the failure (network_failure.h).
[[noreturn]] void raise_last_error(int timeout_ms, const std::string& host = {}, DWORD secure_flags = 0) {
  DWORD error = GetLastError();
  // Wine reports a receive time-out as the socket's WSAETIMEDOUT.
  if (error == ERROR_WINHTTP_TIMEOUT || error == WSAETIMEDOUT) throw NetworkError(timeout_text(timeout_ms));
  LibraryFailure failure;
  failure.code = static_cast<long>(error);
  failure.certificate_detail = static_cast<long>(secure_flags);
  failure.host = host;
  raise_network_failure(failure);
}

std::string trim_header_text(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

ScopedInternet open_session(const std::wstring& agent) {
  // The automatic proxy follows the system's and the user's settings; older
  // systems (before 8.1) do not know it.
  HINTERNET session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                  WINHTTP_NO_PROXY_BYPASS, 0);
  if (!session) {
    session = WinHttpOpen(agent.c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, 0);
  }
  return ScopedInternet(session);
}

// The blocking WinHTTP calls that send the request and wait for the reply's
// headers, run on a pool thread so that the caller can ask its cancellation
// probe while the synchronous calls block (up to the time-outs). A caller that
// stops waiting hands the handles over: the call still uses them (and the
// request body), and they are closed once it has returned.
struct PoolCall {
  HINTERNET request = nullptr;
  std::string body;
  std::mutex mutex;
  std::condition_variable answered_changed;
  bool answered = false;
  BOOL ok = FALSE;
  DWORD error = 0;
  // What WINHTTP_CALLBACK_STATUS_SECURE_FAILURE said of the certificate.
  std::atomic<DWORD> secure_flags{0};
  // Declared in this order so that the request is closed first.
  ScopedInternet kept_session;
  ScopedInternet kept_connection;
  ScopedInternet kept_request;

  BOOL call() {
    DWORD size = static_cast<DWORD>(body.size());
    return WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                              body.empty() ? WINHTTP_NO_REQUEST_DATA : body.data(), size, size, 0) &&
           WinHttpReceiveResponse(request, nullptr);
  }
};

// The request's status callback: it is registered for the secure failure
// alone, and its context is the PoolCall that sends the request.
void CALLBACK note_secure_failure(HINTERNET, DWORD_PTR context, DWORD status, void* info, DWORD length) {
  if (status != WINHTTP_CALLBACK_STATUS_SECURE_FAILURE || !context || !info || length < sizeof(DWORD)) return;
  reinterpret_cast<PoolCall*>(context)->secure_flags.fetch_or(*static_cast<const DWORD*>(info));
}

void CALLBACK run_pool_call(PTP_CALLBACK_INSTANCE, void* context) {
  std::unique_ptr<std::shared_ptr<PoolCall>> share(static_cast<std::shared_ptr<PoolCall>*>(context));
  PoolCall& call = **share;
  BOOL ok = call.call();
  DWORD error = ok ? 0 : GetLastError();
  {
    std::lock_guard<std::mutex> lock(call.mutex);
    call.ok = ok;
    call.error = error;
    call.answered = true;
  }
  call.answered_changed.notify_all();
}

// The body, read on a thread of its own: WinHTTP's synchronous reads block
// (each wait up to the receive time-out, which stays the rule for a silent
// link), while a caller may want what has arrived after a shorter wait, or
// ask its probe. The thread keeps up to `want` bytes in `buffer` and waits
// for the caller to take them. It owns the handles from its start, so that
// they are closed only once no call of it blocks on them.
struct BodyReader {
  // Declared in this order so that the request is closed first.
  ScopedInternet session;
  ScopedInternet connection;
  ScopedInternet request;
  std::mutex mutex;
  std::condition_variable changed;
  // The bytes from `taken` on are held; those before it were handed over
  // and are dropped once they are half of the buffer, so that a read costs
  // what it takes however much more is held.
  std::string buffer;
  std::size_t taken = 0;
  std::size_t want = 0;
  // The most that one WinHttpReadData takes.
  std::size_t read_most = 0;
  bool ended = false;
  DWORD error = 0;
  bool stop = false;

  std::size_t held() const { return buffer.size() - taken; }
};

// WinHTTP hands over a few KiB per read (8 KiB under Wine), so a read must
// cost little more than its copy: the caller, who waits for `want` bytes, the
// end or a failure (and looks again at least every 100 ms), is woken only
// once one of those is there, not for every read; a wake-up per read limited
// a download under Wine to some 25 MB/s.
void read_body(const std::shared_ptr<BodyReader>& reader) {
  std::string block;
  std::size_t room = 0;
  {
    std::unique_lock<std::mutex> lock(reader->mutex);
    reader->changed.wait(lock, [&] { return reader->stop || reader->held() < reader->want; });
    if (reader->stop) return;
    room = reader->want - reader->held();
  }
  for (;;) {
    // Only what has arrived is read: a synchronous WinHttpReadData waits until
    // its buffer is full, which would hold back the bytes of a slow link.
    DWORD available = 0;
    DWORD got = 0;
    BOOL ok = WinHttpQueryDataAvailable(reader->request.get(), &available);
    if (ok && available > 0) {
      block.resize(std::min<std::size_t>({room, available, reader->read_most}));
      ok = WinHttpReadData(reader->request.get(), block.data(), static_cast<DWORD>(block.size()), &got);
    }
    DWORD error = ok ? 0 : GetLastError();
    bool last = !ok || got == 0;
    std::unique_lock<std::mutex> lock(reader->mutex);
    bool was_short = reader->held() < reader->want;
    if (!ok) {
      reader->error = error ? error : ERROR_WINHTTP_INTERNAL_ERROR;
    } else if (got == 0) {
      reader->ended = true;
    } else {
      reader->buffer.append(block.data(), got);
    }
    if (last || (was_short && reader->held() >= reader->want)) reader->changed.notify_all();
    if (last) return;
    reader->changed.wait(lock, [&] { return reader->stop || reader->held() < reader->want; });
    if (reader->stop) return;
    room = reader->want - reader->held();
  }
}

}  // namespace

class HttpResponse::Impl {
 public:
  explicit Impl(const HttpRequest& request)
      : timeout_ms_(std::max(1, request.timeout_ms)),
        read_most_(std::max<std::size_t>(1, request.receive_buffer_bytes)) {
    std::wstring agent;
    std::wstring extra_headers;
    for (const auto& [name, value] : request.headers) {
      if (ascii_lower(name) == "user-agent") {
        agent = utf8_to_wide(value);
      } else {
        extra_headers += utf8_to_wide(name + ": " + value + "\r\n");
      }
    }
    session_ = open_session(agent);
    if (!session_) raise_last_error(timeout_ms_, host_);
    if (!WinHttpSetTimeouts(session_.get(), timeout_ms_, timeout_ms_, timeout_ms_, timeout_ms_)) {
      raise_last_error(timeout_ms_, host_);
    }

    // Redirects are followed here rather than by WinHTTP, so that every
    // system (Wine included) treats a 3xx without Location as a final status
    // and refuses https to http the same way.
    std::string url = request.url;
    for (int redirects = 0;; ++redirects) {
      bool https = send_once(url, request, extra_headers);
      bool redirect = status_ == 301 || status_ == 302 || status_ == 303 || status_ == 307 || status_ == 308;
      auto location = header("Location");
      if (!redirect || !location || location->empty()) break;
      if (redirects >= 10) throw NetworkError("重定向次数过多（超过 10 次）。");
      std::string next = resolve_location(url, *location);
      // From https only to https; from http to http or https, never to
      // another scheme (file:, ftp:, data:).
      std::string scheme = ascii_lower(next.substr(0, next.find(':') + 1));
      if (scheme != "https:" && (https || scheme != "http:")) throw NetworkError(refused_redirect_text(next) + "。");
      url = next;
    }
    if (status_ < 200 || status_ > 299) throw HttpStatusError(status_);
  }

  int status() const { return status_; }

  // Headers are kept as text: a 5 GB Content-Length does not fit the 32-bit
  // number form of WinHttpQueryHeaders.
  std::optional<std::string> header(std::string_view name) const {
    std::string wanted = ascii_lower(name);
    for (const auto& [key, value] : headers_) {
      if (ascii_lower(key) == wanted) return value;
    }
    return std::nullopt;
  }

  std::vector<std::string> header_values(std::string_view name) const {
    std::string wanted = ascii_lower(name);
    std::vector<std::string> values;
    for (const auto& [key, value] : headers_) {
      if (ascii_lower(key) == wanted) values.push_back(value);
    }
    return values;
  }

  ~Impl() { close(); }

  std::string read(std::size_t max_bytes, const CancelledCallback& cancelled) {
    return take(max_bytes, std::nullopt, cancelled);
  }

  std::string read_for(std::size_t max_bytes, std::chrono::milliseconds wait, const CancelledCallback& cancelled) {
    return take(max_bytes, std::chrono::steady_clock::now() + wait, cancelled);
  }

  bool body_ended() const { return ended_; }

  void close() {
    if (reader_) {
      {
        std::lock_guard<std::mutex> lock(reader_->mutex);
        reader_->stop = true;
      }
      reader_->changed.notify_all();
      // The reader closes the handles once it has returned.
      reader_.reset();
    }
    request_.reset();
    connection_.reset();
    session_.reset();
  }

  // Waits until `max_bytes` are buffered, the body has ended or failed,
  // `deadline` has come (when given) or the probe says stop; hands over up to
  // `max_bytes`. A failure with bytes before it is raised by the next read.
  std::string take(std::size_t max_bytes, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const CancelledCallback& cancelled) {
    if (max_bytes == 0 || ended_) return {};
    if (!reader_) {
      if (!request_) return {};
      start_reader();
    }
    std::unique_lock<std::mutex> lock(reader_->mutex);
    if (reader_->want != max_bytes) {
      reader_->want = max_bytes;
      reader_->changed.notify_all();
    }
    bool stopped = false;
    for (;;) {
      if (reader_->held() >= max_bytes || reader_->ended || reader_->error) break;
      if (cancelled && cancelled()) {
        stopped = true;
        break;
      }
      auto slice = std::chrono::milliseconds(100);
      if (deadline) {
        auto now = std::chrono::steady_clock::now();
        if (now >= *deadline) break;
        slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(*deadline - now));
      }
      reader_->changed.wait_for(lock, slice);
    }
    std::size_t n = std::min(max_bytes, reader_->held());
    std::string piece = reader_->buffer.substr(reader_->taken, n);
    reader_->taken += n;
    if (reader_->taken * 2 >= reader_->buffer.size()) {
      reader_->buffer.erase(0, reader_->taken);
      reader_->taken = 0;
    }
    // The reader waits only while it holds what is asked.
    bool room_made = n > 0 && reader_->held() < max_bytes;
    DWORD error = reader_->error;
    bool ended = reader_->ended && reader_->held() == 0;
    lock.unlock();
    if (room_made) reader_->changed.notify_all();
    if (n > 0) return piece;
    if (error) {
      SetLastError(error);
      raise_last_error(timeout_ms_, host_);
    }
    if (stopped) throw DownloadCancelled();
    if (ended) ended_ = true;
    return piece;
  }

  // Runs `call` on the request, on a pool thread while `cancelled` is asked
  // first and then every 100 ms. False once it said so: the handles then go
  // to the call, which closes them when it returns, and the reply is given up.
  bool run_blocking(const std::shared_ptr<PoolCall>& call, const CancelledCallback& cancelled) {
    if (cancelled && cancelled()) return false;
    call->request = request_.get();
    auto* share = cancelled ? new std::shared_ptr<PoolCall>(call) : nullptr;
    if (!share || !TrySubmitThreadpoolCallback(run_pool_call, share, nullptr)) {
      // No probe or no pool thread: the call waits here, as without a probe.
      delete share;
      call->ok = call->call();
      call->error = call->ok ? 0 : GetLastError();
      call->answered = true;
      return true;
    }
    std::unique_lock<std::mutex> lock(call->mutex);
    while (!call->answered_changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return call->answered; })) {
      if (cancelled()) {
        call->kept_request = std::move(request_);
        call->kept_connection = std::move(connection_);
        call->kept_session = std::move(session_);
        ended_ = true;
        return false;
      }
    }
    return true;
  }

 private:
  void start_reader() {
    reader_ = std::make_shared<BodyReader>();
    reader_->read_most = read_most_;
    reader_->session = std::move(session_);
    reader_->connection = std::move(connection_);
    reader_->request = std::move(request_);
    std::thread([reader = reader_] { read_body(reader); }).detach();
  }

  // One request to `url`; leaves the status and headers of its reply. Returns
  // whether the address was https.
  bool send_once(const std::string& url_text, const HttpRequest& request, const std::wstring& extra_headers) {
    std::wstring url = utf8_to_wide(without_fragment(url_text));
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) {
      throw NetworkError("网络连接失败：无效的下载地址 " + utf8_replace_invalid(url_text));
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    host_ = wide_to_utf8(host);
    std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
    if (parts.lpszExtraInfo) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (path.empty()) path = L"/";
    bool https = parts.nScheme == INTERNET_SCHEME_HTTPS;

    request_.reset();
    connection_ = ScopedInternet(WinHttpConnect(session_.get(), host.c_str(), parts.nPort, 0));
    if (!connection_) raise_last_error(timeout_ms_, host_);
    std::wstring verb = utf8_to_wide(request.method);
    request_ =
        ScopedInternet(WinHttpOpenRequest(connection_.get(), verb.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                          WINHTTP_DEFAULT_ACCEPT_TYPES, https ? WINHTTP_FLAG_SECURE : 0));
    if (!request_) raise_last_error(timeout_ms_, host_);
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
    // No connection carries a second reply. A reply given up before its end
    // leaves its bytes on the connection, and Wine's WinHTTP takes a reply
    // longer than 2^31 - 1 bytes for ended while the server still sends: the
    // next request on such a connection reads those bytes as its reply and
    // fails at once (12152). Every request here has a session of its own, so
    // only the hops of a redirect lose a connection they could have shared.
    DWORD no_keep_alive = WINHTTP_DISABLE_KEEP_ALIVE;
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_DISABLE_FEATURE, &no_keep_alive, sizeof no_keep_alive);
    // The wait for the reply's headers has a limit of its own (90 s by
    // default), apart from the receive time-out of each read.
    DWORD wait = static_cast<DWORD>(timeout_ms_);
    WinHttpSetTimeouts(request_.get(), timeout_ms_, timeout_ms_, timeout_ms_, timeout_ms_);
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
    if (!extra_headers.empty() &&
        !WinHttpAddRequestHeaders(request_.get(), extra_headers.c_str(), static_cast<DWORD>(extra_headers.size()),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      raise_last_error(timeout_ms_, host_);
    }
    // The wait for the headers answers the probe as a wait for the body does.
    auto sent = std::chrono::steady_clock::now();
    auto exchange = std::make_shared<PoolCall>();
    exchange->body = request.body.value_or("");
    // Which check the certificate failed comes only through the callback.
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange.get());
    WinHttpSetOption(request_.get(), WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request_.get(), note_secure_failure, WINHTTP_CALLBACK_FLAG_SECURE_FAILURE, 0);
    if (!run_blocking(exchange, request.cancelled)) throw DownloadCancelled();
    if (!exchange->ok) {
      SetLastError(exchange->error ? exchange->error : ERROR_WINHTTP_INTERNAL_ERROR);
      raise_last_error(timeout_ms_, host_, exchange->secure_flags.load());
    }

    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX)) {
      raise_last_error(timeout_ms_, host_);
    }
    status_ = static_cast<int>(code);
    headers_.clear();
    header_block_ended_ = false;
    read_headers();
    if (!header_block_ended_) {
      // Wine hands over the headers of a wait that ran out like those of a
      // closed connection; only a wait of the whole limit can be the former.
      if (std::chrono::steady_clock::now() - sent >= std::chrono::milliseconds(timeout_ms_)) {
        throw NetworkError(timeout_text(timeout_ms_));
      }
      throw NetworkError("网络连接失败：服务器的回复在头部结束之前中断。");
    }
    return https;
  }

  // The Location resolved against the address that gave it; WinHTTP does not
  // do it once redirects are followed here. The fragment is never sent.
  static std::string resolve_location(const std::string& base, const std::string& location) {
    return without_fragment(resolve_reference(base, location));
  }

  void read_headers() {
    DWORD size = 0;
    WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                        WINHTTP_NO_OUTPUT_BUFFER, &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return;
    std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
    if (!WinHttpQueryHeaders(request_.get(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(),
                             &size, WINHTTP_NO_HEADER_INDEX)) {
      return;
    }
    raw.resize(size / sizeof(wchar_t));
    // The block ends with a blank line only when the server sent one; a reply
    // cut inside its headers is handed over without it.
    header_block_ended_ = raw.size() >= 4 && raw.compare(raw.size() - 4, 4, L"\r\n\r\n") == 0;
    // WinHTTP widens the header bytes one by one, as Latin-1 or as code page
    // 1252 (Wine); narrowing them the same way gives back the bytes as sent,
    // as the other build has them.
    std::string text;
    bool bytewise = std::all_of(raw.begin(), raw.end(), [](wchar_t c) { return c <= 0xff; });
    if (bytewise) {
      text.reserve(raw.size());
      for (wchar_t c : raw) text += static_cast<char>(c);
    } else {
      BOOL lossy = FALSE;
      int length = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, raw.data(), static_cast<int>(raw.size()), nullptr, 0,
                                       nullptr, &lossy);
      if (length > 0 && !lossy) {
        text.resize(static_cast<std::size_t>(length));
        WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, raw.data(), static_cast<int>(raw.size()), text.data(), length,
                            nullptr, &lossy);
      } else {
        text = wide_to_utf8(raw);
      }
    }
    std::size_t pos = text.find("\r\n");  // skips the status line
    while (pos != std::string::npos && pos + 2 < text.size()) {
      std::size_t start = pos + 2;
      std::size_t end = text.find("\r\n", start);
      std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        headers_.emplace_back(trim_header_text(line.substr(0, colon)), trim_header_text(line.substr(colon + 1)));
      }
      pos = end;
    }
  }

  int timeout_ms_;
  std::size_t read_most_;
  std::string host_;
  ScopedInternet session_;
  ScopedInternet connection_;
  ScopedInternet request_;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  bool header_block_ended_ = false;
  bool ended_ = false;
  std::shared_ptr<BodyReader> reader_;
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;
HttpResponse::~HttpResponse() = default;

int HttpResponse::status() const { return impl_->status(); }
std::optional<std::string> HttpResponse::header(std::string_view name) const { return impl_->header(name); }
std::vector<std::string> HttpResponse::header_values(std::string_view name) const { return impl_->header_values(name); }
std::string HttpResponse::read(std::size_t max_bytes, const CancelledCallback& cancelled) {
  return impl_ ? impl_->read(max_bytes, cancelled) : std::string();
}
std::string HttpResponse::read_for(std::size_t max_bytes, std::chrono::milliseconds wait,
                                   const CancelledCallback& cancelled) {
  return impl_ ? impl_->read_for(max_bytes, wait, cancelled) : std::string();
}
bool HttpResponse::body_ended() const { return !impl_ || impl_->body_ended(); }
void HttpResponse::close() {
  if (impl_) impl_->close();
}

HttpResponse http_send(const HttpRequest& request) {
  return HttpResponse(std::make_unique<HttpResponse::Impl>(request));
}

}  // namespace ai_runtime
