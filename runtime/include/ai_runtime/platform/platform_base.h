// What the platform layer (platform_fs.h, platform_env.h, process.h,
// http_client.h, file_lock.h) and the model API (ai_runtime.h) share: the
// path alias, the kinds of failure, the callbacks and the environment of a
// child. Small on purpose: a header of the layer pulls in no more than this
// and the standard library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace ai_runtime {

namespace fs = std::filesystem;

// The user asked to stop. Deliberately not a runtime_error.
class DownloadCancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "模型准备已取消。"; }
};

// A file-system failure: its text says in Chinese what could not be done, with
// the path (UTF-8) and the system's reason.
class FileSystemError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A network failure: no connection, time-out, reset, TLS, an HTTP error status.
class NetworkError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A server reply that no retry can make usable, such as a Content-Length that
// is not a whole number: the download ends at once, unwrapped. Its text is
// the Chinese description of the fault followed by the header's text.
// Deliberately not a runtime_error, which the download retries.
class UnusableReply : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

using ProgressCallback = std::function<void(std::optional<int> percent, const std::string& status)>;
using LogCallback = std::function<void(const std::string& line)>;
using CancelledCallback = std::function<bool()>;
// Told as a file is copied: the bytes copied so far and the source's size
// (copy_file_replace, platform_fs.h). It may raise DownloadCancelled to stop the copy.
using CopyProgress = std::function<void(std::uint64_t copied, std::uint64_t total)>;

// Variable name to value, both UTF-8. On Windows names compare without regard
// to letter case, as the system does.
struct EnvNameLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Environment = std::map<std::string, std::string, EnvNameLess>;

}  // namespace ai_runtime
