// The SHA-256 of the first bytes of a file that a writer appends to, taken on
// a thread of its own: the thread reads back what the writer says is written,
// so that the digest is of the bytes as they lie on disk, and the writer never
// waits for it. The members are called from one thread, the writer's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ai_runtime/ai_runtime.h"
#include "ai_runtime/platform/platform_fs.h"
#include "runtime/platform/sha256.h"

namespace ai_runtime {

class PrefixDigest {
 public:
  // `file` already holds `held` bytes of the prefix; hashing them starts now.
  PrefixDigest(fs::path file, std::uint64_t held);
  PrefixDigest(const PrefixDigest&) = delete;
  PrefixDigest& operator=(const PrefixDigest&) = delete;
  // Stops the thread within one piece; the file is let go.
  ~PrefixDigest();

  // The file holds `size` bytes of the prefix, all handed to the system.
  void written(std::uint64_t size);
  // A new attempt finds `held` bytes on disk: true when the digest goes on
  // from what it hashed, the file having only grown and nothing having
  // failed or finished; false when it must be made anew.
  bool resume_at(std::uint64_t held);
  // The file is about to be emptied or removed: once this returns, the thread
  // holds it no longer, and the digest starts again from its first byte.
  void restart();
  // The bytes hashed so far.
  std::uint64_t hashed() const;
  // The digest of the first `size` bytes, once the thread has hashed them all;
  // the file is let go then. While it waits, `waiting` learns the bytes hashed
  // about every 100 ms, and `cancelled` is asked as often: once it says so,
  // DownloadCancelled is raised. A failure to read the file (FileSystemError)
  // is raised here, and so is a file at the path that is no longer the one
  // read or holds more than `size` bytes: the digest is not of its bytes.
  std::string finish(std::uint64_t size, const CancelledCallback& cancelled,
                     const std::function<void(std::uint64_t)>& waiting);

 private:
  void run();
  void stop();

  const fs::path file_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t written_;
  std::uint64_t hashed_ = 0;
  bool restart_asked_ = false;
  bool stop_asked_ = false;
  std::exception_ptr failure_;
  // Touched by the thread only, and by finish() once the thread has ended.
  Sha256 hash_;
  // The file that the thread reads, as the path named it when opened.
  std::optional<FileIdentity> read_identity_;
  std::thread thread_;
};

}  // namespace ai_runtime
