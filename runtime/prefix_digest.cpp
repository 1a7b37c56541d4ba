#include "runtime/prefix_digest.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "ai_runtime/platform/platform_fs.h"
#include "ai_runtime/test_hooks.h"

namespace ai_runtime {
namespace {

// What a failure to read the partial file back says could not be done.
constexpr const char* PARTIAL_READ_ACTION = "读取下载文件";
constexpr std::chrono::milliseconds WAIT_STEP{100};
// The most read back at a time: hashing runs far ahead of any link in pieces
// of this size, and a larger read would be that much more memory beside the
// bytes held for the file.
constexpr std::size_t READ_BACK_BYTES = std::size_t{1} << 20;

std::chrono::milliseconds piece_delay() {
#ifdef MODEL_SETUP_TEST_HOOKS
  // Lets tests see a check that lags behind the transfer, as on a slow disk.
  if (auto value = test_hook_value("PARLAVO_TEST_HASH_PIECE_DELAY_MS")) {
    return std::chrono::milliseconds(std::stoll(*value));
  }
#endif
  return std::chrono::milliseconds(0);
}

}  // namespace

PrefixDigest::PrefixDigest(fs::path file, std::uint64_t held) : file_(std::move(file)), written_(held) {
  thread_ = std::thread([this] { run(); });
}

PrefixDigest::~PrefixDigest() { stop(); }

void PrefixDigest::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_asked_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PrefixDigest::written(std::uint64_t size) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = size;
  }
  changed_.notify_all();
}

bool PrefixDigest::resume_at(std::uint64_t held) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stop_asked_ || failure_ || held < written_) return false;
    written_ = held;
  }
  changed_.notify_all();
  return true;
}

void PrefixDigest::restart() {
  std::unique_lock<std::mutex> lock(mutex_);
  written_ = 0;
  restart_asked_ = true;
  changed_.notify_all();
  changed_.wait(lock, [this] { return !restart_asked_ || !thread_.joinable() || stop_asked_; });
}

std::uint64_t PrefixDigest::hashed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hashed_;
}

void PrefixDigest::run() {
  const std::chrono::milliseconds delay = piece_delay();
  std::optional<SequentialFile> file;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_asked_ || restart_asked_ || (!failure_ && hashed_ < written_); });
    if (stop_asked_) break;
    if (restart_asked_) {
      file.reset();
      read_identity_.reset();
      hashed_ = 0;
      failure_ = nullptr;
      restart_asked_ = false;
      // A failure of the hash itself ends the check as a file's failure does:
      // thrown out of this thread it would end the whole process.
      try {
        hash_ = Sha256();
      } catch (...) {
        failure_ = std::current_exception();
      }
      changed_.notify_all();
      continue;
    }
    const std::uint64_t want = std::min<std::uint64_t>(written_ - hashed_, READ_BACK_BYTES);
    lock.unlock();
    std::string piece;
    std::exception_ptr failure;
    try {
      if (!file) {
        file.emplace(file_, SequentialFile::Mode::read, PARTIAL_READ_ACTION);
        read_identity_ = file_identity(file_);
      }
      piece = file->read(static_cast<std::size_t>(want));
      // The writer only appends: a file shorter than what it wrote was
      // changed by someone else, and its bytes are no longer the prefix.
      if (piece.size() < want) throw file_system_error(PARTIAL_READ_ACTION, file_, "文件比已写入的内容短");
      hash_.update(piece);
    } catch (...) {
      failure = std::current_exception();
    }
    lock.lock();
    if (restart_asked_ || stop_asked_) continue;
    if (failure) {
      failure_ = failure;
      file.reset();
      changed_.notify_all();
      continue;
    }
    if (delay.count() > 0) changed_.wait_for(lock, delay, [this] { return stop_asked_ || restart_asked_; });
    // A restart asked meanwhile drops this piece with the digest.
    if (restart_asked_ || stop_asked_) continue;
    hashed_ += piece.size();
    changed_.notify_all();
  }
}

std::string PrefixDigest::finish(std::uint64_t size, const CancelledCallback& cancelled,
                                 const std::function<void(std::uint64_t)>& waiting) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (failure_) std::rethrow_exception(failure_);
    if (hashed_ >= size) break;
    const std::uint64_t hashed = hashed_;
    lock.unlock();
    if (cancelled && cancelled()) throw DownloadCancelled();
    if (waiting) waiting(hashed);
    lock.lock();
    changed_.wait_for(lock, WAIT_STEP, [&] { return failure_ || hashed_ >= size; });
  }
  lock.unlock();
  stop();
  // The digest is of the bytes read from one file: it tells nothing of a
  // file put in its place, nor of bytes another writer added after them.
  if (size > 0 && (own_file_size(file_) != size || !read_identity_ || file_identity(file_) != read_identity_)) {
    throw file_system_error(PARTIAL_READ_ACTION, file_, "校验期间文件被其他程序替换或改动");
  }
  return hash_.hex_digest();
}

}  // namespace ai_runtime
