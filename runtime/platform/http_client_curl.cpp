// The HTTP client on libcurl. The body is pulled: the transfer runs on the
// multi interface only while a caller waits in http_send() or read(), and the
// write callback pauses the transfer once the requested amount is buffered, so
// memory holds about one requested piece.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/text.h"
#include "runtime/platform/network_failure.h"

namespace ai_runtime {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_global() {
  static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (init != CURLE_OK) throw NetworkError(std::string("网络组件初始化失败：") + curl_easy_strerror(init));
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

std::string trim_header_text(std::string_view text) {
  auto begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(begin, end - begin + 1));
}

std::string timeout_text(int timeout_ms) {
  std::string span =
      timeout_ms % 1000 == 0 ? std::to_string(timeout_ms / 1000) + " 秒" : std::to_string(timeout_ms) + " 毫秒";
  return "网络连接超时：超过 " + span + "没有收到数据。";
}

// The host of an address as curl took it ("modelscope.cn", "127.0.0.1").
std::string host_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) url.remove_prefix(scheme_end + 3);
  url = url.substr(0, url.find_first_of("/?#"));
  if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
  if (!url.empty() && url.front() == '[') return std::string(url.substr(0, url.find(']') + 1));
  return std::string(url.substr(0, url.find(':')));
}

std::string info_text(CURL* easy, CURLINFO what) {
  char* text = nullptr;
  if (curl_easy_getinfo(easy, what, &text) != CURLE_OK || text == nullptr) return {};
  return text;
}

long info_number(CURL* easy, CURLINFO what) {
  long number = 0;
  if (curl_easy_getinfo(easy, what, &number) != CURLE_OK) return 0;
  return number;
}

}  // namespace

class HttpResponse::Impl {
 public:
  explicit Impl(const HttpRequest& request) : timeout_ms_(std::max(1, request.timeout_ms)) {
    ensure_curl_global();
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    if (!easy_ || !multi_) {
      cleanup();
      throw NetworkError("网络组件初始化失败。");
    }
    bool https = ascii_lower(request.url).rfind("https://", 0) == 0;
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect from an https address never downgrades to http.
    curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout_ms_));
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = model_identity().extra_ca_file) {
      // Only a test build names a CA; it then stands in for the system's bundle.
      curl_easy_setopt(easy_, CURLOPT_CAINFO, path_to_utf8(*ca).c_str());
    }
    // Larger blocks than the 16 KiB default: fewer callbacks on a fast link.
    // curl takes at least 1 KiB and at most 10 MiB.
    curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE,
                     static_cast<long>(std::clamp<std::size_t>(request.receive_buffer_bytes, 1024, 10 << 20)));
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Impl::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Impl::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    for (const auto& [name, value] : request.headers) {
      std::string line = name + ": " + value;
      curl_slist* grown = curl_slist_append(header_list_, line.c_str());
      if (!grown) {
        cleanup();
        throw NetworkError("网络组件初始化失败。");
      }
      header_list_ = grown;
    }
    // curl would otherwise add "Expect: 100-continue" to larger posts.
    header_list_ = curl_slist_append(header_list_, "Expect:");
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
    if (request.method == "POST") {
      body_ = request.body.value_or("");
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body_.data());
      curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    curl_multi_add_handle(multi_, easy_);
    added_ = true;

    want_ = 64 * 1024;
    try {
      // A hub that holds still before its headers is waited for no longer
      // than the probe allows, as a body is.
      bool stopped = false;
      last_activity_ = Clock::now();
      run_until([this, &request, &stopped] {
        return headers_final_ || (request.cancelled && (stopped = request.cancelled()));
      });
      if (stopped && !headers_final_) throw DownloadCancelled();
      if (!headers_final_) {
        // A cut after a Content-Length line is curl's "transfer closed with
        // N bytes remaining", the same cut in the headers as the one below.
        if (result_ != CURLE_OK && result_ != CURLE_PARTIAL_FILE) raise_transfer_error();
        // curl ends such a transfer without an error; without the blank line
        // the headers may lack the very ones that say what the body is.
        throw NetworkError("网络连接失败：服务器的回复在头部结束之前中断。");
      }
      long code = 0;
      curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
      status_ = static_cast<int>(code);
      if (status_ < 200 || status_ > 299) throw HttpStatusError(status_);
    } catch (...) {
      cleanup();
      throw;
    }
  }

  ~Impl() { cleanup(); }

  int status() const { return status_; }

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers_) {
      if (iequals(key, name)) return value;
    }
    return std::nullopt;
  }

  std::vector<std::string> header_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers_) {
      if (iequals(key, name)) values.push_back(value);
    }
    return values;
  }

  std::string read(std::size_t max_bytes, const CancelledCallback& cancelled) {
    return take(max_bytes, std::nullopt, cancelled);
  }

  std::string read_for(std::size_t max_bytes, std::chrono::milliseconds wait, const CancelledCallback& cancelled) {
    return take(max_bytes, Clock::now() + wait, cancelled);
  }

  bool body_ended() const { return done_ && buffered() == 0; }

  void close() { cleanup(); }

 private:
  std::size_t buffered() const { return buffer_.size() - offset_; }

  // Up to `max_bytes`, waiting until that many are buffered, the transfer
  // has ended, `deadline` has come (when given) or the probe says stop.
  std::string take(std::size_t max_bytes, std::optional<Clock::time_point> deadline,
                   const CancelledCallback& cancelled) {
    if (max_bytes == 0) return {};
    want_ = max_bytes;
    bool stopped = false;
    if (easy_ && !done_) {
      // The silence counts on across reads that found nothing; a read after
      // one that took bytes starts it anew, since the time between the two
      // was the caller's.
      if (!silent_) last_activity_ = Clock::now();
      if (paused_) {
        paused_ = false;
        curl_easy_pause(easy_, CURLPAUSE_CONT);
      }
      try {
        // The probe is asked on every turn of the loop, whose poll waits at
        // most 100 ms.
        run_until(
            [this, max_bytes, &cancelled, &stopped, &deadline] {
              return buffered() >= max_bytes || (deadline && Clock::now() >= *deadline) ||
                     (cancelled && (stopped = cancelled()));
            },
            deadline);
      } catch (const NetworkError&) {
        // Hand over what arrived before the wait ran out; the next read fails.
        if (buffered() == 0) throw;
      }
    }
    std::size_t n = std::min(max_bytes, buffered());
    silent_ = n == 0;
    if (n == 0 && stopped) throw DownloadCancelled();
    if (n == 0) {
      // A connection that ended before the announced length is an end of the
      // body like any other; the caller compares the amounts.
      if (done_ && result_ != CURLE_OK && result_ != CURLE_PARTIAL_FILE) raise_transfer_error();
      return {};
    }
    if (offset_ == 0 && n * 2 > buffer_.size()) {
      // The usual case on a fast link: the buffer becomes the piece and only
      // the short tail beyond it is copied.
      std::string piece = std::move(buffer_);
      buffer_ = piece.substr(n);
      piece.resize(n);
      return piece;
    }
    std::string piece = buffer_.substr(offset_, n);
    // Keep only the unread tail, so that the buffer never grows beyond about
    // one piece.
    buffer_.erase(0, offset_ + n);
    offset_ = 0;
    return piece;
  }

  static size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * count);
    self->last_activity_ = Clock::now();
    if (self->expect_status_line_) {
      // Only the first line of a block is a status line: a header line that
      // merely begins with "HTTP/" must not wipe the headers before it.
      self->expect_status_line_ = false;
      self->headers_.clear();
      self->has_location_ = false;
    } else if (line == "\r\n" || line == "\n") {
      self->expect_status_line_ = true;
      long code = 0;
      curl_easy_getinfo(self->easy_, CURLINFO_RESPONSE_CODE, &code);
      // A proxy's reply to CONNECT comes with no response code of its own:
      // the server's reply is still to come.
      bool interim = code == 0 || (code >= 100 && code < 200);
      bool followed = code >= 300 && code < 400 && self->has_location_;
      if (!interim && !followed) self->headers_final_ = true;
    } else if ((line[0] == ' ' || line[0] == '\t') && !self->headers_.empty()) {
      // An obsolete line folding continues the header before it (RFC 9112,
      // section 5.2): "Content-Encoding:" folded onto " gzip" is gzip.
      std::string& value = self->headers_.back().second;
      std::string more = trim_header_text(line);
      if (!more.empty()) value += value.empty() ? more : " " + more;
    } else {
      auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name = trim_header_text(line.substr(0, colon));
        if (iequals(name, "Location")) {
          self->has_location_ = true;
          self->last_location_ = trim_header_text(line.substr(colon + 1));
        }
        self->headers_.emplace_back(name, trim_header_text(line.substr(colon + 1)));
      }
    }
    return size * count;
  }

  static size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* self = static_cast<Impl*>(user);
    self->last_activity_ = Clock::now();
    self->headers_final_ = true;
    if (self->buffered() >= self->want_) {
      // curl keeps this block and delivers it again after the pause is lifted.
      self->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (self->offset_ > 0 && self->offset_ == self->buffer_.size()) {
      self->buffer_.clear();
      self->offset_ = 0;
    }
    // One allocation per piece rather than a string grown by doubling: each
    // regrowth would copy the piece again.
    if (self->buffer_.capacity() < self->want_ + size * count) self->buffer_.reserve(self->want_ + size * count);
    self->buffer_.append(data, size * count);
    return size * count;
  }

  // Drives the transfer until `satisfied`, the end of the transfer, or a pause.
  // The wait for data is watched here, so that the limit covers every wait.
  template <typename Predicate>
  void run_until(Predicate satisfied, std::optional<Clock::time_point> deadline = std::nullopt) {
    while (!done_ && !paused_ && !satisfied()) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      if (mc != CURLM_OK) throw NetworkError(std::string("网络连接失败：") + curl_multi_strerror(mc));
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (done_ || paused_ || satisfied()) break;
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - last_activity_);
      if (idle.count() >= timeout_ms_) {
        done_ = true;
        result_ = CURLE_OPERATION_TIMEDOUT;
        timed_out_ = true;
        throw NetworkError(timeout_text(timeout_ms_));
      }
      long long wait_ms = std::min<long long>(100, timeout_ms_ - idle.count());
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        wait_ms = std::min<long long>(wait_ms, left);
      }
      int ready = 0;
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::max<long long>(1, wait_ms)), &ready);
      // Bytes on the socket count as activity even before curl hands them
      // over: the header callback sees only complete lines.
      if (ready > 0) last_activity_ = Clock::now();
    }
  }

  [[noreturn]] void raise_transfer_error() {
    if (timed_out_ || result_ == CURLE_OPERATION_TIMEDOUT) throw NetworkError(timeout_text(timeout_ms_));
    // curl's text may quote the server's bytes: never pass raw bytes on.
    std::string detail =
        utf8_replace_invalid(error_[0] ? std::string(error_) : std::string(curl_easy_strerror(result_)));
    if (result_ == CURLE_WEIRD_SERVER_REPLY && detail.find("Content-Length") != std::string::npos) {
      // curl refuses such a header before handing the headers over.
      throw UnusableReply("服务器返回的 Content-Length 不是有效的整数：" + detail);
    }
    LibraryFailure failure;
    failure.code = result_;
    failure.certificate_detail = info_number(easy_, CURLINFO_SSL_VERIFYRESULT);
    failure.os_error = info_number(easy_, CURLINFO_OS_ERRNO);
    failure.proxy_status = info_number(easy_, CURLINFO_HTTP_CONNECTCODE);
    std::string effective = info_text(easy_, CURLINFO_EFFECTIVE_URL);
    failure.host = host_of(effective);
    // The address a refused redirect led to, as the server wrote it.
    if (result_ == CURLE_UNSUPPORTED_PROTOCOL) failure.target_url = utf8_replace_invalid(last_location_);
    failure.library_text = detail;
    raise_network_failure(failure);
  }

  void cleanup() {
    if (multi_ && easy_ && added_) curl_multi_remove_handle(multi_, easy_);
    added_ = false;
    if (easy_) curl_easy_cleanup(easy_);
    easy_ = nullptr;
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    if (header_list_) curl_slist_free_all(header_list_);
    header_list_ = nullptr;
    done_ = true;
  }

  int timeout_ms_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  bool added_ = false;
  curl_slist* header_list_ = nullptr;
  std::string body_;
  char error_[CURL_ERROR_SIZE] = {};
  std::vector<std::pair<std::string, std::string>> headers_;
  bool has_location_ = false;
  std::string last_location_;
  bool expect_status_line_ = true;
  bool headers_final_ = false;
  int status_ = 0;
  std::string buffer_;
  std::size_t offset_ = 0;
  std::size_t want_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool timed_out_ = false;
  bool silent_ = false;  // the last read found nothing
  CURLcode result_ = CURLE_OK;
  Clock::time_point last_activity_ = Clock::now();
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
