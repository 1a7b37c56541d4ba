/*
 * Keeps a file open in a second process, file_holder.exe, whose life is tied to one object. The
 * constructor passes it the file, the share mode, the hold time and a ready file, then polls until
 * the ready file appears. The destructor kills a holder that still runs, while wait() gives it
 * time to end by itself.
 */
#include "tests/support/file_holder.h"

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "ai_runtime/platform/text.h"
#include "tests/support/standin_control.h"

namespace test_support {

namespace fs = std::filesystem;

FileHolder::FileHolder(const fs::path& file, Share share, std::chrono::milliseconds hold) {
  static std::atomic<int> counter{0};
  // Numbered names (".held-0", ".held-1") keep two holders in one directory from taking each
  // other's signal.
  fs::path ready = file.parent_path() / (".held-" + std::to_string(counter++));
  ai_runtime::ProcessOptions options;
  options.program = executable_dir() / "file_holder.exe";
  options.args = {ai_runtime::path_to_utf8(file),
                  share == Share::Read  ? "read"
                  : share == Share::All ? "all"
                                        : "none",
                  std::to_string(hold.count()), ai_runtime::path_to_utf8(ready)};
  options.die_with_parent = true;
  process_.emplace(ai_runtime::start_process(options));
  // 3000 rounds of 5 ms give the holder at least 15 seconds.
  for (int i = 0; i < 3000; ++i) {
    std::error_code ec;
    if (fs::exists(ready, ec)) {
      fs::remove(ready, ec);
      return;
    }
    if (auto status = process_->poll()) {
      throw std::runtime_error("file_holder ended with " + std::to_string(*status) + " before holding " +
                               ai_runtime::path_to_utf8(file));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The destructor does not run when a constructor throws, so the process is ended here.
  process_->kill();
  throw std::runtime_error("file_holder did not hold " + ai_runtime::path_to_utf8(file));
}

FileHolder::~FileHolder() {
  if (!process_) return;
  if (process_->running()) process_->kill();
  process_->wait(std::chrono::seconds(10));
}

void FileHolder::wait() { process_->wait(std::chrono::seconds(30)); }

}  // namespace test_support
