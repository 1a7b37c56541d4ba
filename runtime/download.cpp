// The resumable, verified download of the model file. Everything between calls
// lives on disk: the destination and the ".part" file beside it, whose size is
// the offset from which a transfer resumes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/http_client.h"
#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/platform/text.h"
#include "ai_runtime/store_locks.h"
#include "ai_runtime/test_hooks.h"
#include "runtime/download_parts.h"
#include "runtime/platform/sha256.h"
#include "runtime/prefix_digest.h"
#include "runtime/reply_headers.h"
#include "runtime/segmented_transfer.h"
#include "runtime/store_temporaries.h"

namespace ai_runtime {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t LEAST_FREE_BYTES = 536870912ULL;
// Deliberately a fixed text, not the version that the window's title shows:
// that one is read from the product's configuration and may say anything.
constexpr const char* USER_AGENT = "Parlavo/2.0.63";
constexpr double PROGRESS_INTERVAL_SECONDS = 0.5;
// The longest a read of the body waits before the status is looked at again,
// so that it changes at least once a second however slow the link is.
constexpr std::chrono::milliseconds READ_WAIT{250};
// After this long without a byte the status says that the link is silent.
constexpr double SILENCE_SHOWN_SECONDS = 2.0;
// The time left comes from the bytes of a window this long or a little
// longer: steady on a steady link, yet following a change within seconds.
constexpr double TIME_LEFT_WINDOW_SECONDS = 10.0;
// Several connections are tried only once a reply has run this long alone,
// and only for a rest that it would take longer than SEGMENTS_WORTH_SECONDS
// to bring and that is at least SEGMENTS_LEAST_REST_BYTES: on a fast link
// the one stream is never slowed by the others' start.
constexpr std::chrono::milliseconds SEGMENTS_AFTER{500};
constexpr double SEGMENTS_WORTH_SECONDS = 4.0;
constexpr std::uint64_t SEGMENTS_LEAST_REST_BYTES = 32 * MIB;
// Blocks of 1.125 MiB, at most 16 of them ahead of the partial file: 18 MiB
// held in memory at most, which is what a kill can cost beyond the file.
// With the connections' own buffers that keeps the download within 32 MiB
// above the tool's idle. A block is asked only inside that bound, so the
// bound over the block is the number of connections that can be busy at
// once: all 16 here. Each reply waits for its first byte (150 ms on a slow
// server, a quarter of a block's time at 4 MB/s), and with every connection
// busy the total still reaches ten capped connections' worth; larger blocks
// would leave fewer busy and the link idle.
constexpr std::uint64_t SEGMENT_BLOCK_BYTES = 9 * MIB / 8;
constexpr std::uint64_t SEGMENT_BLOCKS_AHEAD = 16;
constexpr std::size_t MOST_CONNECTIONS = 16;
constexpr std::chrono::milliseconds SEGMENTS_RAMP_STEP{500};
constexpr std::chrono::milliseconds SEGMENT_STALL{2000};
// What a failure to open, write or close the download's files says could not
// be done.
constexpr const char* DOWNLOAD_WRITE_ACTION = "写入下载文件";
// What a failure to open, read or close a file being hashed says could not
// be done.
constexpr const char* DIGEST_READ_ACTION = "读取模型文件";

std::uint64_t free_bytes_of(const fs::path& dir) {
#ifdef MODEL_SETUP_TEST_HOOKS
  // Lets tests see the message of a nearly full disk without filling one.
  if (auto value = test_hook_value("PARLAVO_TEST_FREE_SPACE_BYTES")) return std::stoull(*value);
#endif
  return free_space(dir);
}

// Header text goes into messages the user reads: never raw bytes.
std::string shown(std::string_view header_text) { return utf8_replace_invalid(header_text); }

NetworkError invalid_content_range(const std::string& value) {
  return NetworkError("服务器返回的 Content-Range 不是有效的字节范围：" + shown(value) + "。");
}

// The reply's status and the headers that say what its body is.
ReplyHeaders reply_headers_of(const HttpResponse& response) {
  HeaderFields fields;
  for (const char* name : {"Content-Range", "Content-Length", "Content-Encoding", "ETag", "Last-Modified"}) {
    for (std::string& value : response.header_values(name)) fields.emplace_back(name, std::move(value));
  }
  return read_reply_headers(response.status(), fields);
}

// The size of the whole file that a reply announces: the complete length of
// its range, else its Content-Length, counted from `downloaded` for a range.
std::uint64_t expected_total(const ReplyHeaders& reply, std::uint64_t downloaded) {
  if (const ContentRange* range = reply.range(); range && range->complete.digits) {
    // A length that does not fit 64 bits is a broken reply: the next attempt may do better.
    if (!range->complete.value) throw invalid_content_range(range->text);
    return *range->complete.value;
  }
  std::uint64_t length = 0;
  if (reply.length_text) {
    if (!reply.length.digits) {
      throw UnusableReply("服务器返回的 Content-Length 不是有效的整数：" + shown(*reply.length_text));
    }
    if (!reply.length.value) {
      throw NetworkError("服务器返回的 Content-Length 超出范围：" + shown(*reply.length_text) + "。");
    }
    length = *reply.length.value;
  }
  return reply.status == 206 ? downloaded + length : length;
}

}  // namespace

void ensure_model_disk_space(const fs::path& path) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  ai_runtime::create_directories(dir);
  std::uint64_t free = free_bytes_of(dir);
  // A link in either place is not ours: what it names is not present.
  std::uint64_t present = std::max(own_file_size(path).value_or(0), own_file_size(partial_path_of(path)).value_or(0));
  std::uint64_t min_free = model_identity().min_free_bytes;
  std::uint64_t required = std::max(LEAST_FREE_BYTES, min_free > present ? min_free - present : 0);
  if (free < required) {
    throw std::runtime_error("完成翻译模型至少还需要 " + format_fixed(static_cast<double>(required) / GIB, 1) +
                             " GiB 可用空间，当前模型磁盘仅剩 " + format_fixed(static_cast<double>(free) / GIB, 1) +
                             " GiB。");
  }
}

namespace {

// The digest of a file, piece by piece; `hashed` (when given) learns the
// bytes hashed so far after each piece.
std::string file_digest(const fs::path& path, const CancelledCallback& cancelled,
                        const std::function<void(std::uint64_t)>& hashed) {
  SequentialFile file(path, SequentialFile::Mode::read, DIGEST_READ_ACTION);
  Sha256 hash;
  std::uint64_t done = 0;
  for (;;) {
    std::string piece = file.read(DOWNLOAD_CHUNK_SIZE);
    if (piece.empty()) break;
    if (cancelled && cancelled()) throw DownloadCancelled();
    hash.update(piece);
    done += piece.size();
    if (hashed) hashed(done);
  }
  file.close();
  return hash.hex_digest();
}

}  // namespace

std::string sha256_file(const fs::path& path, const CancelledCallback& cancelled) {
  return file_digest(path, cancelled, {});
}

std::uint64_t _expected_total(const HttpResponse& response, std::uint64_t downloaded) {
  return expected_total(reply_headers_of(response), downloaded);
}

int _download_percent(std::uint64_t held, std::uint64_t total) {
  if (total == 0) return 100;
  return static_cast<int>(std::min<std::uint64_t>(100, held * 100 / total));
}

std::string _download_time_left_text(std::optional<std::uint64_t> seconds) {
  if (!seconds) return "剩余时间未知";
  if (*seconds < 100) return "剩余约 " + std::to_string(*seconds) + " 秒";
  std::uint64_t minutes = (*seconds + 30) / 60;
  if (*seconds < 3600) return "剩余约 " + std::to_string(minutes) + " 分钟";
  return "剩余约 " + std::to_string(minutes / 60) + " 小时 " + std::to_string(minutes % 60) + " 分";
}

std::string _download_progress_text(std::uint64_t held, std::uint64_t total, double speed,
                                    std::optional<std::uint64_t> seconds_left, std::uint64_t silent_seconds) {
  std::string lead = silent_seconds > 0
                         ? std::string(DOWNLOAD_STALLED_TEXT) + "，已等待 " + std::to_string(silent_seconds) + " 秒…… "
                         : std::string("正在从魔搭下载翻译模型... ");
  return lead + std::to_string(_download_percent(held, total)) + "% · " +
         format_fixed(static_cast<double>(held) / GIB, 2) + "/" + format_fixed(static_cast<double>(total) / GIB, 2) +
         " GiB · " + format_fixed(speed / MIB, 1) + " MiB/秒 · " + _download_time_left_text(seconds_left);
}

namespace {

// What one call of download_model works on, shared by its steps.
struct DownloadCall {
  fs::path destination;
  fs::path partial;
  ModelIdentity identity;
  std::uint64_t range_bytes;
  const ProgressCallback& progress;
  const LogCallback& log;
  const CancelledCallback& cancelled;
  // Set once several connections have failed this call's server: it is
  // fetched over one from then on.
  mutable bool one_stream_only = false;
  // Set once some bytes of this call came over several connections.
  mutable bool fetched_over_several = false;
};

std::uint64_t range_bytes_of_requests() {
#ifdef MODEL_SETUP_TEST_HOOKS
  // Lets tests see a small model fetched in several ranges.
  if (auto value = test_hook_value("PARLAVO_TEST_RANGE_BYTES")) return std::max<std::uint64_t>(1, std::stoull(*value));
#endif
  return DOWNLOAD_RANGE_BYTES;
}

FileSystemError incomplete_download(std::uint64_t held, std::uint64_t total) {
  return FileSystemError("下载不完整：" + std::to_string(held) + "/" + std::to_string(total));
}

// The rename at the end could never replace a directory: say so before
// anything is fetched.
void refuse_a_directory(const fs::path& destination) {
  std::error_code ignored;
  if (fs::is_directory(destination, ignored)) {
    throw file_system_error("下载翻译模型", destination, "目标路径是一个目录，无法保存模型文件");
  }
}

// `dir` itself or a directory below it, compared in canonical form.
bool lies_in(const fs::path& path, const fs::path& dir) {
  auto resolved = [](const fs::path& p) {
    try {
      return canonical_path(p);
    } catch (const FileSystemError&) {
      return p;
    }
  };
  const fs::path a = resolved(path);
  const fs::path b = resolved(dir);
  return paths_equal(a, b) || path_is_ancestor(b, a);
}

// Whether `destination` lies among a store's own records, where the runtime
// would take a partial file or a lock file for a blob or a tag: the blobs,
// the manifests or our work directory of the configured store, or the blobs
// directory of any store.
bool lies_in_store_records(const fs::path& destination) {
  // Every folder on the way counts, spelled as the system reads it: "blobs/./",
  // "manifests/../blobs/", a folder below blobs/, and on Windows "BLOBS" all
  // lead among the blobs.
  std::error_code ec;
  for (const fs::path& spelled : {destination, destination.lexically_normal()}) {
    for (fs::path dir = spelled.parent_path(); !dir.empty() && dir != dir.parent_path(); dir = dir.parent_path()) {
      if (paths_equal(dir.filename(), fs::path("blobs")) && fs::is_directory(dir.parent_path() / "manifests", ec)) {
        return true;
      }
    }
  }
  fs::path root;
  try {
    root = resolve_model_root(false);
  } catch (const std::exception&) {
    return false;
  }
  return lies_in(destination, store_blobs_dir(root)) || lies_in(destination, store_manifests_dir(root)) ||
         lies_in(destination, store_work_dir(root));
}

// A destination that names no file, or one among a store's records, is
// refused before anything is written: its partial and lock files would lie
// in the current directory, or among the store's records for good.
void refuse_a_careless_destination(const fs::path& destination) {
  const std::string name = path_to_utf8(destination.filename());
  if (trim(path_to_utf8(destination)).empty() || name.empty() || name == "." || name == "..") {
    throw std::runtime_error("模型的下载位置必须是一个文件的路径：" + utf8_replace_invalid(path_to_utf8(destination)));
  }
  if (lies_in_store_records(destination)) {
    throw std::runtime_error("模型的下载位置不能在 Ollama 模型库的记录目录（blobs、manifests）之内：" +
                             utf8_replace_invalid(path_to_utf8(destination)));
  }
}

// A link in the place of the partial file or of the destination was put
// there by someone else (another account of a shared store): its target's
// bytes are never taken as held nor written to. The link goes; what it names
// stays untouched.
//
// A named pipe, a socket or a device there is no file of ours either, and
// would fail every attempt for good: it goes too. A directory may hold
// someone's files: it stays, and the call ends at once, since no retry gets
// past it.
void drop_a_link_in_place(const fs::path& file, const LogCallback& log) {
  std::string what;
  if (is_link_itself(file)) {
    what = "一个指向别处的链接，不是本程序的文件，已删除该链接：";
  } else {
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status) || fs::is_regular_file(status)) return;
    if (fs::is_directory(status)) {
      // Worded as the attempts' failures would be, which it ends at once.
      try {
        throw file_system_error("写入下载文件", file, "此处是一个目录，不是本程序的文件，已保留原样");
      } catch (const FileSystemError& failure) {
        std::throw_with_nested(std::runtime_error(std::string("魔搭模型下载失败：") + failure.what()));
      }
    }
    what = "一个不是普通文件的对象（命名管道、套接字或设备），不是本程序的文件，已删除：";
  }
  try {
    remove_file_if_exists(file);
  } catch (const FileSystemError& e) {
    throw file_system_error("写入下载文件", file,
                            std::string(LINK_IN_PLACE_REASON) + "，且无法删除：" + utf8_replace_invalid(e.what()));
  }
  if (log) log("下载文件的位置上有" + what + path_to_utf8(file));
}

// The bytes held at the start of an attempt: the partial file's own size.
std::uint64_t held_bytes(const DownloadCall& call) {
  drop_a_link_in_place(call.partial, call.log);
  return own_file_size(call.partial).value_or(0);
}

// The model blob of the configured store; none when the root cannot be told.
std::optional<fs::path> store_model_blob() {
  try {
    return model_blob_path();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A complete verified copy of the model that this call may hand back
// without a transfer, checked without the cancellation probe: the
// destination, which an earlier call completed, or else the store's model
// blob, which another caller (the main program, the setup tool) may have
// registered while this one waited for the destination. A destination that
// was moved into the store while it was being hashed is found there by its
// identity.
std::optional<fs::path> verified_copy(const DownloadCall& call) {
  std::optional<FileIdentity> hashed;
  // The destination counts only as a file of its own (a link there is
  // someone else's); the store's blob may have further names (a user who
  // shares it with another program's store by a hard link) and is the
  // store's file still, unless it is a symbolic link: its digest decides.
  auto holds_the_model = [&](const fs::path& file) {
    std::error_code ec;
    const std::optional<std::uint64_t> size = file == call.destination ? own_file_size(file)
                                              : fs::is_symlink(fs::symlink_status(file, ec))
                                                  ? std::nullopt
                                                  : file_size_if_regular(file);
    if (size != call.identity.size_bytes) return false;
    const std::optional<FileIdentity> before = file_identity(file);
    std::string digest;
    try {
      digest = sha256_file(file);
    } catch (const FileSystemError&) {
      // A destination gone meanwhile was moved by the caller that registered
      // it; one still there that cannot be read fails the call, and the
      // store's blob is only looked at.
      if (file == call.destination && ai_runtime::is_regular_file(file)) throw;
      return false;
    }
    if (digest != call.identity.sha256) return false;
    hashed = before;
    return before && file_identity(file) == before;
  };
  if (holds_the_model(call.destination)) return call.destination;
  const std::optional<fs::path> blob = store_model_blob();
  if (!blob) return std::nullopt;
  if (hashed && file_identity(*blob) == hashed) return blob;
  if (holds_the_model(*blob)) return blob;
  return std::nullopt;
}

// The byte after the last that the next range from `held` asks for, and the
// "bytes=a-b" that asks for it: never longer than the call's range length,
// and never past the model's end, except that a partial file of the whole
// model (or more) asks for the byte after it, which a server answers 416.
std::uint64_t asked_end(const DownloadCall& call, std::uint64_t held) {
  return std::min(std::max(call.identity.size_bytes, held + 1), held + call.range_bytes);
}

std::string range_from(const DownloadCall& call, std::uint64_t held) {
  return "bytes=" + std::to_string(held) + "-" + std::to_string(asked_end(call, held) - 1);
}

// The transfer's status, looked at after every read: at most one report per
// half second (and one when the total is reached), with the speed of the
// last report's window, the time left from the last 10 to 20 seconds, and
// the silence once no byte has come for a while. It lasts for the whole call,
// so that a silence counts on across a retry.
class TransferStatus {
 public:
  // Until a reply says otherwise, the whole is the model's size.
  TransferStatus(const ProgressCallback& progress, std::uint64_t model_size)
      : progress_(progress), model_size_(model_size), total_(model_size) {}

  // A reply's body begins: `held` bytes are on disk of `total`; with
  // `restart` the bytes before were dropped for good.
  void begin(std::uint64_t held, std::uint64_t total, bool restart, Clock::time_point now) {
    total_ = total;
    held_ = held;
    if (restart) shown_ = 0;
    // Bytes dropped by a restart would count as negative speed.
    if (!samples_.empty() && held < samples_.back().held) samples_.clear();
    start(now);
  }

  void update(std::uint64_t held, bool arrived, Clock::time_point now) {
    held_ = held;
    if (arrived) last_byte_ = now;
    if (!progress_) return;
    double since_report = std::chrono::duration<double>(now - report_time_).count();
    bool reached = held >= total_ && arrived;
    if (since_report < PROGRESS_INTERVAL_SECONDS && !reached) return;
    double speed = static_cast<double>(held - std::min(held, report_held_)) / std::max(0.001, since_report);
    samples_.push_back({now, held});
    while (samples_.size() > 2 && seconds(now - samples_[1].time) >= TIME_LEFT_WINDOW_SECONDS) samples_.pop_front();
    double silent = seconds(now - last_byte_);
    std::uint64_t silent_seconds = silent >= SILENCE_SHOWN_SECONDS ? static_cast<std::uint64_t>(silent) : 0;
    shown_ = shown_at(held);
    progress_(_download_percent(shown_, total_),
              _download_progress_text(shown_, total_, speed, seconds_left(held, now), silent_seconds));
    report_time_ = now;
    report_held_ = held;
  }

  // An attempt starts from `held` bytes on disk. Fewer than before (a wrong
  // digest deleted them, or a break lost the bytes held ahead of the file)
  // start the count of speed and time anew.
  void resume_at(std::uint64_t held) {
    if (!samples_.empty() && held < samples_.back().held) {
      samples_.clear();
      total_ = model_size_;
    }
    held_ = held;
  }

  // The bytes to show for `held`: never fewer than shown before, so that a
  // break which loses the bytes held ahead of the partial file (several
  // connections) takes back nothing already shown; the count stands until
  // the file passes it.
  std::uint64_t shown_at(std::uint64_t held) const { return std::max(held, shown_); }
  // The bytes shown are gone for good: a wrong digest deleted the file.
  void forget_shown() { shown_ = 0; }

  // Nothing arrives while a request waits for its reply, also before the
  // first: the status keeps time and shows the silence as within a body.
  void waiting(Clock::time_point now) {
    start(now);
    update(held_, false, now);
  }

 private:
  struct Sample {
    Clock::time_point time;
    std::uint64_t held;
  };

  static double seconds(Clock::duration span) { return std::chrono::duration<double>(span).count(); }

  // The first sample, once: the time and the bytes from which speed, time
  // left and silence count.
  void start(Clock::time_point now) {
    if (!samples_.empty()) return;
    samples_.push_back({now, held_});
    report_time_ = now;
    report_held_ = held_;
    last_byte_ = now;
  }

  std::optional<std::uint64_t> seconds_left(std::uint64_t held, Clock::time_point now) const {
    if (held >= total_) return 0;
    const Sample& first = samples_.front();
    double span = seconds(now - first.time);
    if (held <= first.held || span <= 0) return std::nullopt;
    double rate = static_cast<double>(held - first.held) / span;
    // Rounded up: "0 秒" would say that nothing is left to wait for.
    return static_cast<std::uint64_t>(std::ceil(static_cast<double>(total_ - held) / rate));
  }

  const ProgressCallback& progress_;
  std::uint64_t model_size_;
  std::uint64_t total_;
  std::uint64_t held_ = 0;
  std::deque<Sample> samples_;
  Clock::time_point report_time_{};
  std::uint64_t report_held_ = 0;
  Clock::time_point last_byte_{};
  std::uint64_t shown_ = 0;
};

// A request for the model's bytes, before its Range.
HttpRequest model_request(const DownloadCall& call) {
  HttpRequest request;
  request.url = call.identity.url;
  request.timeout_ms = runtime_limits().request_timeout_ms;
  request.headers = {{"User-Agent", USER_AGENT}, {"Accept-Encoding", "identity"}};
  return request;
}

// The reply to a request for the model's bytes from `held` on; none when the
// partial file already holds all of them.
std::optional<HttpResponse> request_from(const DownloadCall& call, std::uint64_t held, TransferStatus& status,
                                         PrefixDigest& digest) {
  HttpRequest request = model_request(call);
  request.headers.emplace_back("Range", range_from(call, held));
  // The client asks its probe every 100 ms while it waits for the headers:
  // the status keeps time then too.
  request.cancelled = [&call, &status] {
    status.waiting(Clock::now());
    return call.cancelled && call.cancelled();
  };
  try {
    return http_send(request);
  } catch (const HttpStatusError& error) {
    // A range past the end of a partial file that already holds the whole
    // model: a run that ended between the last write and the rename.
    if (error.status() == 416 && held > 0 && held == call.identity.size_bytes) return std::nullopt;
    // A partial file longer than the model can never become right.
    if (error.status() == 416 && held > call.identity.size_bytes) {
      digest.restart();
      remove_file_if_exists(call.partial);
    }
    throw;
  }
}

// A body in a content encoding is not the model's bytes as stored, whatever
// its range says: nothing of it may be written, nor may it cost the held
// bytes.
void refuse_an_encoded_body(const ReplyHeaders& reply) {
  if (!reply.encodings.empty()) {
    throw NetworkError("服务器返回的内容经过编码（Content-Encoding: " + shown(reply.encodings.front()) +
                       "），不是模型文件本身。");
  }
}

// A Content-Length that is not a whole number says that the reply cannot be
// read, whatever else it states.
void refuse_an_unreadable_length(const ReplyHeaders& reply) {
  if (reply.length_text && !reply.length.digits) {
    throw UnusableReply("服务器返回的 Content-Length 不是有效的整数：" + shown(*reply.length_text));
  }
}

// The body must begin where the held bytes end.
void check_the_body_start(const ReplyHeaders& reply, std::uint64_t held) {
  const ContentRange* range = reply.range();
  const ContentRange* start = range && range->first_text ? range : nullptr;
  // Two ranges for one body: at least one of them is false.
  if (reply.status == 206 && reply.ranges.size() > 1) start = nullptr;
  for (const ContentRange& other : reply.ranges) {
    if (reply.status != 206 && other.first_text && other.first != 0) start = &other;
  }
  if (reply.status == 206) {
    if (range && !start) throw invalid_content_range(range->text);
    if (range && range->contradicts_itself) throw invalid_content_range(range->text);
  }
  // Any other status is written from the file's first byte: a body that says
  // it starts elsewhere would put its bytes at wrong places.
  if (start && start->first != held) {
    throw NetworkError("服务器返回的续传位置不符：应从第 " + std::to_string(held) + " 字节开始，实际从第 " +
                       *start->first_text + " 字节开始。");
  }
}

// The size of the whole file that the transfer must reach.
std::uint64_t transfer_total(const ReplyHeaders& reply, std::uint64_t held, std::uint64_t model_size) {
  std::uint64_t total = expected_total(reply, held);
  // A reply that states the size of the whole file, other than the model's,
  // is of another file (an error page sent as 200, say): its bytes can never
  // become the model, and it may not cost the held ones.
  const bool states_whole_size = reply.states_whole_size();
  if (states_whole_size && total != model_size) {
    throw NetworkError("服务器返回的文件大小（" + std::to_string(total) + " 字节）与翻译模型的大小（" +
                       std::to_string(model_size) + " 字节）不符。");
  }
  // A range without the whole size says only where it ends: the whole is
  // the model's size.
  if (!states_whole_size && reply.status == 206) return model_size;
  return total == 0 ? model_size : total;
}

// Where the body of a reply ends: a range's last byte as its Content-Range or
// Content-Length says, else the whole file's end.
std::uint64_t reply_end(const ReplyHeaders& reply, std::uint64_t held, std::uint64_t total) {
  if (reply.status != 206) return total;
  if (const ContentRange* range = reply.range(); range && range->last.value) return *range->last.value + 1;
  if (reply.length_text && reply.length.value) return held + *reply.length.value;
  return total;
}

// The partial file as the body's pieces are written into it, and the bytes
// it holds. Bytes past the model's end, or past the end of the range that a
// reply says it carries, are not the model's: they are not written.
class PartialFileWriter {
 public:
  // With `restart`, the file is emptied only when the first piece comes, so
  // that a reply that brings none costs nothing.
  PartialFileWriter(const fs::path& partial, std::uint64_t held, bool restart, std::uint64_t model_size,
                    PrefixDigest& digest)
      : partial_(partial), held_(held), model_size_(model_size), digest_(digest) {
    if (!restart) open(held > 0 ? SequentialFile::Mode::append : SequentialFile::Mode::truncate);
  }

  // Writes a piece and counts it; true when it ran past `end` (or the
  // model's end), and then only the part up to that end is written.
  bool keep(std::string& piece, std::uint64_t end = UINT64_MAX) {
    if (!file_) open(SequentialFile::Mode::truncate);
    std::uint64_t limit = std::min(model_size_, end);
    std::uint64_t room = limit > held_ ? limit - held_ : 0;
    bool past_end = piece.size() > room;
    if (past_end) piece.resize(static_cast<std::size_t>(room));
    file_->write(piece);
    // The digest reads the bytes back from the file: they must be there.
    file_->flush();
    held_ += piece.size();
    digest_.written(held_);
    return past_end;
  }

  std::uint64_t held() const { return held_; }

  void close() {
    if (file_) file_->close();
  }

 private:
  void open(SequentialFile::Mode mode) {
    // An emptied file starts the digest anew, and no reader may hold it then.
    if (mode == SequentialFile::Mode::truncate) digest_.restart();
    file_.emplace(partial_, mode, DOWNLOAD_WRITE_ACTION);
  }

  fs::path partial_;
  std::uint64_t held_;
  std::uint64_t model_size_;
  PrefixDigest& digest_;
  std::optional<SequentialFile> file_;
};

// One more read hands over at once what the client already holds (a piece
// can end in the middle of a received block), so that the next run resumes
// from all of it; a failure there changes nothing.
[[noreturn]] void keep_what_arrived_and_stop(HttpResponse& response, PartialFileWriter& file,
                                             const CancelledCallback& cancelled) {
  try {
    std::string held_back = response.read(DOWNLOAD_CHUNK_SIZE, cancelled);
    if (!held_back.empty()) file.keep(held_back);
  } catch (const std::exception&) {
  }
  throw DownloadCancelled();
}

#ifdef MODEL_SETUP_TEST_HOOKS
std::optional<std::uint64_t> hook_number(const char* name) {
  if (auto value = test_hook_value(name)) return std::stoull(*value);
  return std::nullopt;
}
#endif

// Whether, and when, the rest of a reply's range is fetched over several
// connections: for a reply of 206 that states the model's whole size and
// exactly where it starts and ends, once it has run alone for a while and
// too much is left for one stream.
class SegmentsChoice {
 public:
  SegmentsChoice(const DownloadCall& call, const ReplyHeaders& reply, std::uint64_t held, std::uint64_t end)
      : held_at_start_(held), model_size_(call.identity.size_bytes), started_(Clock::now()) {
    limits_ = {SEGMENT_BLOCK_BYTES,
               SEGMENT_BLOCK_BYTES * SEGMENT_BLOCKS_AHEAD,
               MOST_CONNECTIONS,
               0,
               SEGMENTS_RAMP_STEP,
               SEGMENT_STALL,
               0};
#ifdef MODEL_SETUP_TEST_HOOKS
    // Let tests see several connections on a small model at once, and a
    // stalled block asked again within the test's time.
    if (auto block = hook_number("PARLAVO_TEST_SEGMENT_BLOCK_BYTES")) {
      limits_.block_bytes = std::max<std::uint64_t>(1, *block);
      limits_.ahead_bytes = limits_.block_bytes * SEGMENT_BLOCKS_AHEAD;
    }
    if (auto stall = hook_number("PARLAVO_TEST_SEGMENT_STALL_MS")) limits_.stall = std::chrono::milliseconds(*stall);
    if (auto connections = hook_number("PARLAVO_TEST_SEGMENT_CONNECTIONS")) {
      at_once_ = true;
      limits_.first_connections = static_cast<std::size_t>(*connections);
    }
#endif
    const ContentRange* range = reply.range();
    qualifies_ = !call.one_stream_only && reply.status == 206 && reply.ranges.size() == 1 && range &&
                 !range->contradicts_itself && range->first == held && range->last.value &&
                 *range->last.value + 1 == end && range->complete.value == call.identity.size_bytes &&
                 reply.encodings.empty() && (limits_.first_connections != 1);
    if (at_once_) return;
    qualifies_ = qualifies_ && call.identity.size_bytes - held >= SEGMENTS_LEAST_REST_BYTES;
  }

  // The limits of a segmented transfer that begins now with `held` bytes on
  // disk; none while the reply goes on alone.
  std::optional<SegmentedLimits> limits_now(std::uint64_t held, Clock::time_point now) {
    if (!qualifies_) return std::nullopt;
    const double seconds = std::chrono::duration<double>(now - started_).count();
    if (!at_once_) {
      if (now - started_ < SEGMENTS_AFTER) return std::nullopt;
      // Once looked at: a stream fast enough now stays alone.
      qualifies_ = false;
      const double speed = static_cast<double>(held - held_at_start_) / std::max(0.001, seconds);
      if (static_cast<double>(rest_of(held)) < speed * SEGMENTS_WORTH_SECONDS) return std::nullopt;
      limits_.speed_before = speed;
    }
    qualifies_ = false;
    return limits_;
  }

  // A read of the one stream ends in time to look at the choice.
  std::size_t read_size() const { return qualifies_ ? static_cast<std::size_t>(MIB) : DOWNLOAD_CHUNK_SIZE; }

 private:
  std::uint64_t rest_of(std::uint64_t held) const { return model_size_ > held ? model_size_ - held : 0; }

  SegmentedLimits limits_{};
  std::uint64_t held_at_start_;
  std::uint64_t model_size_;
  Clock::time_point started_;
  bool at_once_ = false;
  bool qualifies_ = false;
};

// The rest of the model over several connections, from a reply under way;
// returns the bytes on disk as receive_body does: the whole model, or less
// when the server allowed only one connection after all.
std::uint64_t receive_segmented(const DownloadCall& call, const SegmentedLimits& limits, const ReplyHeaders& reply,
                                HttpResponse response, PartialFileWriter& file, std::uint64_t end,
                                TransferStatus& status) {
  const SegmentedSource source{model_request(call), call.identity.size_bytes, reply.etag, reply.last_modified};
  call.fetched_over_several = true;
  SegmentedEnd reached{};
  try {
    reached = fetch_segmented(
        source, limits, std::move(response), file.held(), end, [&file](std::string& bytes) { file.keep(bytes); },
        [&](std::uint64_t ahead, bool arrived) { status.update(file.held() + ahead, arrived, Clock::now()); },
        call.cancelled);
  } catch (const RangesContradicted&) {
    // The attempt ends, and the next one would ask the same blocks of the
    // same server again: it fetches over one stream.
    call.one_stream_only = true;
    throw;
  }
  file.close();
  if (reached.prefix < call.identity.size_bytes) {
    call.one_stream_only = true;
    if (call.log && reached.contradicted) {
      call.log("服务器对各个连接的回复不一致（服务器上的文件可能已经改变），改为单个连接继续下载。");
    } else if (call.log && reached.refused) {
      call.log("服务器不支持多个连接同时下载，改为单个连接继续下载。");
    }
  }
  return reached.prefix;
}

// Checks the reply, then writes its body into the partial file with progress
// reports; returns the bytes held once its body is complete, which is the
// whole model or the end of a range that brought at least one byte.
std::uint64_t receive_body(const DownloadCall& call, HttpResponse& response, std::uint64_t held, TransferStatus& status,
                           PrefixDigest& digest) {
  // The server sends the whole file: the held bytes are dropped.
  bool restart = held > 0 && response.status() != 206;
  if (restart) held = 0;
  const ReplyHeaders reply = reply_headers_of(response);
  refuse_an_unreadable_length(reply);
  refuse_an_encoded_body(reply);
  check_the_body_start(reply, held);
  const std::uint64_t total = transfer_total(reply, held, call.identity.size_bytes);
  const std::uint64_t end = reply_end(reply, held, total);

  status.begin(held, total, restart, Clock::now());
  PartialFileWriter file(call.partial, held, restart, call.identity.size_bytes, digest);
  SegmentsChoice segments(call, reply, held, end);
  for (;;) {
    if (call.cancelled && call.cancelled()) keep_what_arrived_and_stop(response, file, call.cancelled);
    if (std::optional<SegmentedLimits> limits = segments.limits_now(file.held(), Clock::now())) {
      return receive_segmented(call, *limits, reply, std::move(response), file, end, status);
    }
    std::string piece = response.read_for(segments.read_size(), READ_WAIT, call.cancelled);
    if (piece.empty() && response.body_ended()) break;
    std::uint64_t received = file.held() + piece.size();
    bool past_end = !piece.empty() && file.keep(piece, end);
    status.update(file.held(), !piece.empty(), Clock::now());
    if (past_end) {
      file.close();
      throw incomplete_download(received, total);
    }
  }
  file.close();
  // A range that ends where it said, short of the whole: the next range
  // follows, unless it brought nothing, which no number of ranges would mend,
  // or a sliver of what was asked: a server that answers so would take a
  // request per sliver, so that answer counts as an attempt without progress.
  bool sliver = end - std::min(end, held) < DOWNLOAD_LEAST_PROGRESS_BYTES && end < asked_end(call, held);
  if (file.held() == end && end < total && end > held && !sliver) return file.held();
  if (file.held() != total) throw incomplete_download(file.held(), total);
  // A total taken from the reply may be wrong; a file of another size than
  // the model's can never have its digest.
  if (file.held() != call.identity.size_bytes) throw incomplete_download(file.held(), call.identity.size_bytes);
  return file.held();
}

// The digest of the partial file once its last byte is written. The digest
// has followed the bytes as they were written, so it is there at once; only
// when it lags (a slow disk, a resumed file hashed from its start) does the
// check show its own percent while the rest is hashed.
std::string digest_after_last_byte(const DownloadCall& call, PrefixDigest& digest, std::uint64_t size) {
  const Clock::time_point last_byte = Clock::now();
  std::optional<Clock::time_point> reported;
  auto report = [&](std::uint64_t hashed) {
    call.progress(_download_percent(hashed, size),
                  "正在校验翻译模型文件... " + std::to_string(_download_percent(hashed, size)) + "%");
  };
  std::string hex = digest.finish(size, call.cancelled, [&](std::uint64_t hashed) {
    if (!call.progress) return;
    Clock::time_point now = Clock::now();
    if (std::chrono::duration<double>(now - reported.value_or(last_byte)).count() < PROGRESS_INTERVAL_SECONDS) return;
    report(hashed);
    reported = now;
  });
  if (reported) report(size);
  return hex;
}

// The whole file arrived and its digest is wrong: it was deleted, and the next
// attempt starts from nothing.
class WrongDigest : public std::runtime_error {
 public:
  WrongDigest() : std::runtime_error("翻译模型 SHA256 校验失败，已删除损坏文件。") {}
};

// One attempt, from the first request to the verified destination: ranges
// one after the other until the partial file holds the whole model.
// `prefix_digest` lasts for the call: what it hashed before a break counts on.
fs::path download_attempt(const DownloadCall& call, std::uint64_t held, TransferStatus& status,
                          std::optional<PrefixDigest>& prefix_digest) {
  // The held bytes are hashed while the first request goes out.
  if (!prefix_digest || !prefix_digest->resume_at(held)) prefix_digest.emplace(call.partial, held);
  PrefixDigest& digest = *prefix_digest;
  while (std::optional<HttpResponse> response = request_from(call, held, status, digest)) {
    held = receive_body(call, *response, held, status, digest);
    response->close();
    if (held >= call.identity.size_bytes) break;
    if (call.cancelled && call.cancelled()) throw DownloadCancelled();
  }
  if (call.log) call.log("模型下载完成，正在校验文件完整性...");
  const std::string hex = digest_after_last_byte(call, digest, held);
  rename_replace(call.partial, call.destination);
  if (hex != call.identity.sha256) {
    remove_file_if_exists(call.destination);
    // A block reply may come from another copy than the first reply's under
    // the same ETag (a stale cache of a content network): only one stream
    // brings the bytes of one copy.
    if (call.fetched_over_several) call.one_stream_only = true;
    throw WrongDigest();
  }
  return call.destination;
}

// The count of the attempts of a call that brought no progress in a row,
// of the wrong digests, and of the retries made.
class RetryCount {
 public:
  RetryCount(int retries, std::uint64_t held) : retries_(retries), most_held_(held) {}

  // An attempt failed with `held` bytes left on disk.
  void failed(std::uint64_t held, std::uint64_t model_size) {
    bool progress = held >= most_held_ + DOWNLOAD_LEAST_PROGRESS_BYTES || (held > most_held_ && held >= model_size);
    most_held_ = std::max(most_held_, held);
    without_progress_ = progress ? 0 : without_progress_ + 1;
    ++retry_;
  }

  // The whole file came with a wrong digest: no progress, and the download
  // starts again from nothing, whose bytes are progress again. Wrong digests
  // add up over the call whatever came between them, so that a server that
  // always sends a wrong file cannot hold the tool for ever.
  void wrong_digest() {
    most_held_ = 0;
    ++without_progress_;
    ++wrong_digests_;
    ++retry_;
  }

  bool exhausted() const { return without_progress_ >= retries_ || wrong_digests_ >= retries_; }
  int retry() const { return retry_; }
  // The pause grows only while attempts bring nothing.
  int pause_seconds() const { return std::min(2 * std::max(1, without_progress_), 5); }

 private:
  int retries_;
  std::uint64_t most_held_;
  int without_progress_ = 0;
  int wrong_digests_ = 0;
  int retry_ = 0;
};

// A failure that the next attempt may get past: the call's failure, wrapped,
// once `retries` attempts in a row brought nothing; else logged and shown,
// and the next attempt follows a pause. Called while the failure is being
// handled, which it keeps as the cause.
void retry_or_give_up(const DownloadCall& call, const std::runtime_error& failure, RetryCount& count, int percent) {
  if (dynamic_cast<const WrongDigest*>(&failure)) {
    count.wrong_digest();
  } else {
    count.failed(own_file_size(call.partial).value_or(0), call.identity.size_bytes);
  }
  if (count.exhausted()) {
    std::throw_with_nested(std::runtime_error(std::string("魔搭模型下载失败：") + failure.what()));
  }
  std::string retry = std::to_string(count.retry());
  if (call.log) call.log("模型下载中断，正在断点续传（第 " + retry + " 次重试）：" + failure.what());
  int pause = count.pause_seconds();
  if (call.progress) {
    std::string cause = dynamic_cast<const NetworkError*>(&failure) ? "网络连接中断" : "下载中断";
    call.progress(percent,
                  cause + "，" + std::to_string(pause) + " " + DOWNLOAD_RETRY_WAIT_TEXT + "（第 " + retry + " 次）……");
  }
  ai_runtime::pause_seconds(pause);
}

}  // namespace

fs::path download_model(const fs::path& destination, const ProgressCallback& progress, const LogCallback& log,
                        const CancelledCallback& cancelled, int retries) {
  refuse_a_careless_destination(destination);
  refuse_a_directory(destination);
  // Held for the whole call: a second call on this destination would write
  // into the same partial file and rename it under the first.
  const FileLock destination_lock = lock_download_destination(destination, log, cancelled);
  const DownloadCall call{
      destination, partial_path_of(destination), model_identity(), range_bytes_of_requests(), progress, log, cancelled};

  drop_a_link_in_place(destination, log);
  if (std::optional<fs::path> verified = verified_copy(call)) {
    if (progress) progress(100, "翻译模型文件已存在，正在导入...");
    return *verified;
  }

  // Before the free-space test: a killed copy's temporary may hold gigabytes.
  remove_download_temporaries(destination);
  ensure_model_disk_space(destination);

  if (retries < 1) throw std::runtime_error("魔搭模型下载失败。");
  RetryCount count(retries, own_file_size(call.partial).value_or(0));
  TransferStatus status(progress, call.identity.size_bytes);
  std::optional<PrefixDigest> digest;
  for (;;) {
    if (cancelled && cancelled()) throw DownloadCancelled();
    std::uint64_t held = held_bytes(call);
    status.resume_at(held);
    try {
      return download_attempt(call, held, status, digest);
    } catch (const DownloadCancelled&) {
      throw;
    } catch (const UnusableReply&) {
      // No retry makes such a reply usable: it ends the call as it is.
      throw;
    } catch (const CertificateRefused& failure) {
      // The same certificate is refused again on every attempt.
      std::throw_with_nested(std::runtime_error(std::string("魔搭模型下载失败：") + failure.what()));
    } catch (const std::runtime_error& failure) {
      // File-system and network failures and a wrong digest.
      if (dynamic_cast<const WrongDigest*>(&failure)) status.forget_shown();
      std::uint64_t now_held = own_file_size(call.partial).value_or(0);
      retry_or_give_up(call, failure, count, _download_percent(status.shown_at(now_held), call.identity.size_bytes));
    }
  }
}

bool download_status_is_waiting(const std::string& status) {
  return status.find(DOWNLOAD_STALLED_TEXT) != std::string::npos ||
         status.find(DOWNLOAD_RETRY_WAIT_TEXT) != std::string::npos;
}

}  // namespace ai_runtime
