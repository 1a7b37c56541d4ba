#include "runtime/segmented_transfer.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "ai_runtime/platform/text.h"
#include "runtime/block_schedule.h"
#include "runtime/reply_headers.h"

namespace ai_runtime {
namespace {

using Clock = std::chrono::steady_clock;
using Ticket = BlockSchedule::Ticket;

// A read hands over at most this much, and a block request's connection
// takes at most this much from the socket at a time: with 16 connections the
// bytes in flight stay small beside the bound ahead, and at a few MB/s per
// connection a read of this size still costs nothing worth counting.
constexpr std::size_t READ_PIECE_BYTES = 65536;
// How long a read waits before the connection looks at its stop again.
constexpr std::chrono::milliseconds READ_WAIT{100};
// How often the caller's thread writes, reports and looks at cancellation.
constexpr std::chrono::milliseconds LOOK_EVERY{100};
// A doubling of the connections is kept only when it brings this much more.
constexpr double GROWTH_KEPT = 1.2;

std::string shown(std::string_view text) { return utf8_replace_invalid(text); }

ReplyHeaders reply_headers_of(const HttpResponse& response) {
  HeaderFields fields;
  for (const char* name : {"Content-Range", "Content-Length", "Content-Encoding", "ETag", "Last-Modified"}) {
    for (std::string& value : response.header_values(name)) fields.emplace_back(name, std::move(value));
  }
  return read_reply_headers(response.status(), fields);
}

// What makes a reply to a block's request another file's, or another
// range's, than the first reply's; none when it agrees.
std::optional<std::string> contradiction(const ReplyHeaders& reply, ByteRange asked, const SegmentedSource& source) {
  if (reply.status != 206)
    return "服务器对分段请求返回了 HTTP " + std::to_string(reply.status) + "，而不是所请求的范围。";
  const ContentRange* range = reply.range();
  if (!range || reply.ranges.size() != 1 || range->contradicts_itself || range->first != asked.first ||
      range->last.value != asked.end - 1) {
    return "服务器返回的范围与所请求的不符：请求 " + std::to_string(asked.first) + "-" + std::to_string(asked.end - 1) +
           "，实际 " + (range ? shown(range->text) : std::string("无")) + "。";
  }
  if (range->complete.value != source.total) {
    return "服务器返回的文件大小与先前的回复不符：" + shown(range->text) + "。";
  }
  if (reply.length_text && reply.length.value != asked.size()) {
    return "服务器返回的 Content-Length 与所请求的范围不符：" + shown(*reply.length_text) + "。";
  }
  if (!reply.encodings.empty()) {
    return "服务器返回的内容经过编码（Content-Encoding: " + shown(reply.encodings.front()) + "），不是模型文件本身。";
  }
  if (reply.etag != source.etag || reply.last_modified != source.last_modified) {
    return std::string("服务器上的模型文件在下载期间发生了变化（ETag 或 Last-Modified 与先前的回复不符）。");
  }
  return std::nullopt;
}

class Transfer {
 public:
  Transfer(const SegmentedSource& source, const SegmentedLimits& limits, std::uint64_t prefix,
           const PrefixWriter& write, const HeldAheadReport& report, const CancelledCallback& cancelled)
      : source_(source),
        limits_(limits),
        write_(write),
        report_(report),
        cancelled_(cancelled),
        schedule_(prefix, source.total, limits.block_bytes, limits.ahead_bytes) {
    target_ = std::min(limits_.most_connections,
                       std::max<std::size_t>(2, limits_.first_connections ? limits_.first_connections : 2));
    ramping_ = limits_.first_connections == 0;
  }

  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Every connection ends before the transfer does, whatever ended it.
  ~Transfer() { stop_all(); }

  SegmentedEnd run(HttpResponse stream, std::uint64_t stream_end);

 private:
  struct Reader {
    std::thread thread;
    // Counted among the live connections (mutex_).
    bool live = true;
    bool done = false;
    // Its block was asked again elsewhere: it ends at its next look.
    std::atomic<bool> abandoned{false};
    std::optional<Ticket> ticket;
    Clock::time_point last_byte;
    // Has brought a byte since it started (mutex_).
    bool brought = false;
  };

  // `claimed`: the block that `reply` brings first, owned before any other
  // connection can ask for it.
  void read_blocks(Reader& reader, std::optional<HttpResponse> reply, std::uint64_t reply_at, std::uint64_t reply_end,
                   std::optional<std::pair<Ticket, ByteRange>> claimed);
  // A connection that will bring no more: not counted as live from now on.
  void leave(Reader& reader);
  // Under mutex_: a connection that failed gives its block back and leaves;
  // false when it had already left (its end was counted then), true when it
  // ends the ramp and its end is yet to be judged.
  bool give_up(Reader& reader, Ticket ticket);
  // A request refused or a reply cut early: fewer connections from now on;
  // with none left, the failure ends the transfer.
  void lose(Reader& reader, Ticket ticket, std::exception_ptr failure, std::uint64_t brought);
  void contradicted(Reader& reader, Ticket ticket, const std::string& why);
  void start_reader(std::optional<HttpResponse> reply, std::uint64_t reply_at, std::uint64_t reply_end,
                    std::optional<std::pair<Ticket, ByteRange>> claimed = std::nullopt);
  // Under mutex_: the block at the prefix asked again when its connection is
  // silent; more connections while the speed grows; new ones up to the target.
  void steer(Clock::time_point now);
  void write_front();
  void stop_all();

  const SegmentedSource& source_;
  const SegmentedLimits& limits_;
  const PrefixWriter& write_;
  const HeldAheadReport& report_;
  const CancelledCallback& cancelled_;

  std::mutex mutex_;
  std::condition_variable changed_;
  BlockSchedule schedule_;
  std::vector<std::unique_ptr<Reader>> readers_;
  std::size_t live_ = 0;
  std::size_t target_;
  bool ramping_;
  // Fewer connections than the server first allowed: one left hands back.
  bool fewer_ = false;
  bool contradicted_ = false;
  bool refused_ = false;
  bool last_chance_taken_ = false;
  std::exception_ptr failure_;
  std::atomic<bool> stopping_{false};
  std::uint64_t arrived_total_ = 0;
  // The bytes on their way from the schedule to the partial file.
  std::string front_;
  bool arrived_since_look_ = false;
  Clock::time_point ramp_at_{};
  // The step's speed is counted from ramp_at_ once the connections it added
  // have brought their first bytes; until then ramp_at_ is when it began.
  bool ramp_counting_ = false;
  std::uint64_t ramp_bytes_ = 0;
  double ramp_speed_ = 0;
  // Since when some connection has waited for the prefix to move, if one does.
  std::optional<Clock::time_point> held_back_since_;
};

void Transfer::leave(Reader& reader) {
  if (reader.live) {
    reader.live = false;
    --live_;
  }
  reader.ticket.reset();
  changed_.notify_all();
}

bool Transfer::give_up(Reader& reader, Ticket ticket) {
  schedule_.let_go(ticket);
  const bool was_live = reader.live;
  leave(reader);
  if (!was_live) return false;
  ramping_ = false;
  return true;
}

void Transfer::lose(Reader& reader, Ticket ticket, std::exception_ptr failure, std::uint64_t brought) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!give_up(reader, ticket)) return;
  if (live_ == 0) {
    // The last connection's reply was cut after it brought something: one
    // more request (or the one stream) may go on, once in the transfer, so
    // that a server that cuts every reply ends it.
    if (brought > 0 && !last_chance_taken_) {
      last_chance_taken_ = true;
      target_ = 1;
      fewer_ = true;
      refused_ = true;
      return;
    }
    failure_ = failure;
  } else {
    target_ = std::max<std::size_t>(1, live_);
    fewer_ = true;
    refused_ = true;
  }
}

void Transfer::contradicted(Reader& reader, Ticket ticket, const std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!give_up(reader, ticket)) return;
  // A second contradiction comes from a server that cannot be trusted with
  // ranges at all: the attempt ends, and the next one starts with one stream.
  if (contradicted_ && live_ == 0) failure_ = std::make_exception_ptr(RangesContradicted(why));
  contradicted_ = true;
  fewer_ = true;
  target_ = 1;
}

void Transfer::read_blocks(Reader& reader, std::optional<HttpResponse> reply, std::uint64_t reply_at,
                           std::uint64_t reply_end, std::optional<std::pair<Ticket, ByteRange>> claimed) {
  const CancelledCallback stop = [this, &reader] { return stopping_.load() || reader.abandoned.load(); };
  // A reply cut after this much was served, and the link broke it: a block
  // is barely more than DOWNLOAD_LEAST_PROGRESS_BYTES, and a connection lost
  // for good at each break of a flaky link would soon leave one.
  const std::uint64_t served_bytes = std::min<std::uint64_t>(DOWNLOAD_LEAST_PROGRESS_BYTES, limits_.block_bytes / 2);
  std::uint64_t brought_by_reply = 0;
  for (;;) {
    Ticket ticket = 0;
    ByteRange range;
    bool go_on_with_reply = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      for (;;) {
        // One connection left and nothing held ahead: the caller hands the
        // rest back to the one stream, and a block asked now would be dropped.
        const bool handing_back = fewer_ && target_ <= 1 && schedule_.held_ahead() == 0 && !claimed;
        if (stop() || !reader.live || live_ > target_ || handing_back) {
          if (claimed) schedule_.let_go(claimed->first);
          leave(reader);
          return;
        }
        std::optional<std::pair<Ticket, ByteRange>> next = std::exchange(claimed, std::nullopt);
        // A reply under way carries on into the next block when no one has it.
        if (!next && reply && reply_at < reply_end) next = schedule_.claim_at(reply_at);
        go_on_with_reply = next.has_value();
        if (!next) next = schedule_.next_block();
        if (next) {
          ticket = next->first;
          range = next->second;
          break;
        }
        if (!schedule_.wants_more()) {
          leave(reader);
          return;
        }
        changed_.wait_for(lock, LOOK_EVERY);
      }
      reader.ticket = ticket;
      reader.last_byte = Clock::now();
    }
    if (!go_on_with_reply) {
      if (reply) reply->close();
      reply.reset();
      brought_by_reply = 0;
      HttpRequest request = source_.request;
      request.headers.emplace_back("Range",
                                   "bytes=" + std::to_string(range.first) + "-" + std::to_string(range.end - 1));
      request.cancelled = stop;
      request.receive_buffer_bytes = READ_PIECE_BYTES;
      try {
        reply.emplace(http_send(request));
      } catch (const DownloadCancelled&) {
        std::lock_guard<std::mutex> lock(mutex_);
        schedule_.let_go(ticket);
        leave(reader);
        return;
      } catch (const std::exception&) {
        lose(reader, ticket, std::current_exception(), 0);
        return;
      }
      if (std::optional<std::string> why = contradiction(reply_headers_of(*reply), range, source_)) {
        reply->close();
        contradicted(reader, ticket, *why);
        return;
      }
      reply_at = range.first;
      reply_end = range.end;
    }
    for (;;) {
      std::uint64_t owed = 0;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        owed = schedule_.owed(ticket);
      }
      if (owed == 0) break;
      std::string piece;
      bool cut = false;
      try {
        piece =
            reply->read_for(static_cast<std::size_t>(std::min<std::uint64_t>(owed, READ_PIECE_BYTES)), READ_WAIT, stop);
        cut = piece.empty() && reply->body_ended();
      } catch (const DownloadCancelled&) {
        std::lock_guard<std::mutex> lock(mutex_);
        schedule_.let_go(ticket);
        leave(reader);
        return;
      } catch (const std::exception&) {
        // A reply cut that brought a good share goes on with a new request;
        // one cut early is a server that will not give this connection more.
        if (brought_by_reply < served_bytes) {
          lose(reader, ticket, std::current_exception(), brought_by_reply);
          return;
        }
        cut = true;
      }
      if (cut) {
        if (brought_by_reply < served_bytes) {
          lose(reader, ticket,
               std::make_exception_ptr(NetworkError("服务器提前结束了分段回复：" + std::to_string(range.first) + "-" +
                                                    std::to_string(range.end - 1) + "。")),
               brought_by_reply);
          return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        schedule_.let_go(ticket);
        reader.ticket.reset();
        reply_end = reply_at;
        break;
      }
      if (piece.empty()) continue;
      std::lock_guard<std::mutex> lock(mutex_);
      if (!schedule_.arrived(ticket, piece)) {
        leave(reader);
        return;
      }
      reader.last_byte = Clock::now();
      reader.brought = true;
      arrived_total_ += piece.size();
      arrived_since_look_ = true;
      reply_at += piece.size();
      brought_by_reply += piece.size();
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      reader.ticket.reset();
    }
  }
}

void Transfer::start_reader(std::optional<HttpResponse> reply, std::uint64_t reply_at, std::uint64_t reply_end,
                            std::optional<std::pair<Ticket, ByteRange>> claimed) {
  readers_.push_back(std::make_unique<Reader>());
  Reader& reader = *readers_.back();
  reader.last_byte = Clock::now();
  ++live_;
  reader.thread = std::thread([this, &reader, reply = std::move(reply), reply_at, reply_end, claimed]() mutable {
    try {
      read_blocks(reader, std::move(reply), reply_at, reply_end, claimed);
    } catch (...) {
      // Only the schedule's own allocations can fail here: the transfer ends.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
      leave(reader);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    reader.done = true;
    changed_.notify_all();
  });
}

void Transfer::steer(Clock::time_point now) {
  // Silent at the prefix while others run: the block goes to another.
  // A connection without a block is one that the bound holds back: it waits
  // for the prefix to move. Waiting that long, it is as good as silent: a
  // block that trickles in a byte at a time would otherwise hold every other
  // connection for as long as the server likes.
  const bool held_back =
      std::any_of(readers_.begin(), readers_.end(), [](const auto& reader) { return reader->live && !reader->ticket; });
  if (!held_back) held_back_since_.reset();
  if (held_back && !held_back_since_) held_back_since_ = now;
  if (std::optional<Ticket> front = schedule_.front_owner(); front && live_ >= 2) {
    for (auto& reader : readers_) {
      if (reader->ticket != front || !reader->live) continue;
      if (now - reader->last_byte >= limits_.stall || (held_back_since_ && now - *held_back_since_ >= limits_.stall)) {
        schedule_.let_go(*front);
        reader->abandoned = true;
        leave(*reader);
        // The block's next connection has its own time.
        held_back_since_ = now;
      }
      break;
    }
  }
  if (ramping_ && !ramp_counting_) {
    // A connection's setup is no part of the speed it brings: under Wine the
    // added one may take most of a step to start. One silent for half the
    // stall time is counted as it is, so that a server that never answers it
    // still leaves the one stream alone, and before its block would be asked
    // again elsewhere, which would bring a new connection into the count.
    const bool started = std::none_of(readers_.begin(), readers_.end(),
                                      [](const auto& reader) { return reader->live && !reader->brought; });
    if (started || now - ramp_at_ >= limits_.stall / 2) {
      ramp_counting_ = true;
      ramp_at_ = now;
      ramp_bytes_ = arrived_total_;
    }
  } else if (ramping_ && now - ramp_at_ >= limits_.ramp_step) {
    const double seconds = std::chrono::duration<double>(now - ramp_at_).count();
    const double speed = static_cast<double>(arrived_total_ - ramp_bytes_) / seconds;
    if (speed >= ramp_speed_ * GROWTH_KEPT && target_ < limits_.most_connections) {
      target_ = std::min(limits_.most_connections, target_ * 2);
    } else {
      ramping_ = false;
      // A second connection that brings no more: the link is not capped per
      // connection, and the one stream is faster without block requests.
      if (target_ == 2 && !fewer_) {
        target_ = 1;
        fewer_ = true;
        // The connection kept is one that brings: the first to look at the
        // target leaves, and a silent one would hold its block, and the bytes
        // behind it, until its time-out ended the transfer.
        for (auto& reader : readers_) {
          if (live_ <= 1) break;
          if (!reader->live || reader->brought) continue;
          if (reader->ticket) schedule_.let_go(*reader->ticket);
          reader->abandoned = true;
          leave(*reader);
        }
      }
    }
    ramp_speed_ = speed;
    ramp_at_ = now;
    ramp_counting_ = false;
  }
  // Joined as they end, so that threads do not pile up.
  for (auto it = readers_.begin(); it != readers_.end();) {
    if ((*it)->done && (*it)->thread.joinable()) {
      (*it)->thread.join();
      it = readers_.erase(it);
    } else {
      ++it;
    }
  }
  // A connection given up still holds its request until its thread ends (a
  // read looks at its stop every READ_WAIT): counting only the live ones, a
  // block asked again would be one request more than the target, which a
  // server that caps connections at once refuses.
  while (readers_.size() < target_ && schedule_.wants_more() && !failure_) start_reader(std::nullopt, 0, 0);
}

void Transfer::write_front() {
  // A block at a time into one buffer kept for the transfer, so that writing
  // asks for no memory of its own.
  for (;;) {
    front_.clear();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      schedule_.take_front(front_);
      if (!front_.empty()) changed_.notify_all();
    }
    if (front_.empty()) return;
    write_(front_);
    std::lock_guard<std::mutex> lock(mutex_);
    schedule_.written(schedule_.prefix());
    changed_.notify_all();
  }
}

void Transfer::stop_all() {
  stopping_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    changed_.notify_all();
  }
  for (auto& reader : readers_) {
    if (reader->thread.joinable()) reader->thread.join();
  }
  readers_.clear();
}

SegmentedEnd Transfer::run(HttpResponse stream, std::uint64_t stream_end) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ramp_at_ = Clock::now();
    ramp_speed_ = limits_.speed_before;
    // The reply under way owns its first block before the other connections
    // start: asked by one of them, its bytes would come twice.
    std::optional<std::pair<Ticket, ByteRange>> first = schedule_.claim_at(schedule_.prefix());
    start_reader(std::move(stream), schedule_.prefix(), stream_end, first);
    steer(Clock::now());
  }
  for (;;) {
    std::uint64_t ahead = 0;
    bool arrived = false;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait_for(lock, LOOK_EVERY, [this] { return arrived_since_look_ || failure_ || live_ == 0; });
      arrived = arrived_since_look_;
      arrived_since_look_ = false;
    }
    write_front();
    bool complete = false;
    {
      // The connections change the schedule under the mutex: read it there.
      std::lock_guard<std::mutex> lock(mutex_);
      ahead = schedule_.held_ahead();
      complete = schedule_.complete();
    }
    if (report_) report_(ahead, arrived);
    if (complete) break;
    if (cancelled_ && cancelled_()) {
      stop_all();
      write_front();
      throw DownloadCancelled();
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (failure_) {
      std::exception_ptr failure = failure_;
      lock.unlock();
      stop_all();
      write_front();
      std::rethrow_exception(failure);
    }
    // One connection left and nothing held ahead: the one stream goes on.
    if (fewer_ && target_ <= 1 && schedule_.held_ahead() == 0) {
      const bool refused = refused_;
      const bool contradicted = contradicted_;
      lock.unlock();
      stop_all();
      write_front();
      return {schedule_.prefix(), refused, contradicted};
    }
    steer(Clock::now());
  }
  stop_all();
  return {schedule_.prefix(), false, false};
}

}  // namespace

SegmentedEnd fetch_segmented(const SegmentedSource& source, const SegmentedLimits& limits, HttpResponse stream,
                             std::uint64_t prefix, std::uint64_t stream_end, const PrefixWriter& write,
                             const HeldAheadReport& report, const CancelledCallback& cancelled) {
  Transfer transfer(source, limits, prefix, write, report, cancelled);
  return transfer.run(std::move(stream), stream_end);
}

}  // namespace ai_runtime
