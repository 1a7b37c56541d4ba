// The run's log file, for the people who deploy the tool: an installer runs
// it without a window and reads nothing but its exit status, so after a
// failure this file is what there is to read.
//
// Each run appends a first line with the tool's version and the model's
// address, every log line of the run, and a closing line (outcome, bytes
// fetched, time taken, average speed), each after a local time stamp. The file
// stays small: when it has grown past KEPT_BYTES at the start of a run, its
// oldest lines are dropped (only the newest part that stays is read) and the
// file is rewritten in place, under the lock that every tool writing it takes
// (AppendFile), so that neither another tool trimming at once nor one writing
// into it meanwhile loses a line. The lock is waited for at most LOCK_WAIT:
// held longer, it is another program's, and the run neither trims nor waits,
// its lines are appended all the same, and notice() says so. A link at its
// name is never followed. A log file that cannot be written changes nothing of
// the preparation: problem() says why, for one log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "setup/append_file.h"
#include "setup/outcome.h"

namespace model_setup {

class RunLog {
 public:
  static constexpr std::uint64_t KEPT_BYTES = 1024 * 1024;
  // Our tools hold the lock for one write or one trim of KEPT_BYTES / 2.
  static constexpr std::chrono::milliseconds LOCK_WAIT{2000};

  // Creates the file's folder, opens the file and trims it when overgrown.
  // With `only_our_log` (a file that the caller named) an existing file is
  // written only when it is empty or begins as this log's lines do, with a
  // time stamp: any other file is left as it is, and foreign() is true.
  explicit RunLog(const std::filesystem::path& path, bool only_our_log = false,
                  std::chrono::milliseconds lock_wait = LOCK_WAIT);
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  // Empty while the file is open and its lines are written; otherwise the
  // Chinese reason (a line that failed: the first failure's).
  std::string problem() const;
  // The file is not a log of this tool and was not touched.
  bool foreign() const { return foreign_; }
  // Empty unless the file is written without its lock; then the Chinese reason.
  const std::string& notice() const { return notice_; }

  // From any thread. Nothing after close().
  void line(const std::string& text);
  void close(const std::string& closing);

 private:
  mutable std::mutex mutex_;
  std::optional<AppendFile> file_;
  std::string problem_;
  std::string notice_;
  // Zero once the lock was not had: a lock held that long is not waited for
  // again at every line.
  std::chrono::milliseconds lock_wait_;
  bool closed_ = false;
  bool foreign_ = false;
};

// LOCALAPPDATA\Parlavo\logs\model_setup.log, beside the runtime's state
// folder; on Linux without LOCALAPPDATA $XDG_STATE_HOME/parlavo/model_setup.log
// (~/.local/state when that is unset).
std::filesystem::path default_log_file();

// Whether `file` names a place in one of `folders` (the model's store, where
// the download's partial file and blobs are) or one of them itself: log lines
// appended there would become part of a model file.
bool log_file_inside(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders);

// The run's first line.
std::string opening_line(const std::string& version, const std::string& model_url);
// The run's last line: how it ended, what it fetched, in how long.
std::string closing_line(Outcome outcome, std::uint64_t bytes_fetched, double seconds);
// Whether `head`, the first bytes of a file, begins as this log's lines do.
bool begins_as_run_log(const std::string& head);
// `text` with its oldest whole lines dropped so that at most `keep` bytes are left.
std::string newest_lines(const std::string& text, std::size_t keep);

}  // namespace model_setup
