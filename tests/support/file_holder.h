// Another process that holds a file open for a while, as a virus scanner, the
// search indexer or an Ollama that still runs does on Windows (file_holder,
// built next to the test executables on Windows only).
#pragma once

#ifdef _WIN32
#include <chrono>
#include <filesystem>
#include <optional>

#include "ai_runtime/platform/process.h"

namespace test_support {

class FileHolder {
 public:
  // All: reading, writing and deleting shared, as a reader that means to
  // be harmless (the main program reading the marker) opens a file.
  enum class Share { None, Read, All };
  // Returns once the holder has the file open; raises std::runtime_error when
  // it cannot open it. It lets go after `hold`, or at destruction.
  FileHolder(const std::filesystem::path& file, Share share, std::chrono::milliseconds hold);
  ~FileHolder();
  FileHolder(const FileHolder&) = delete;
  FileHolder& operator=(const FileHolder&) = delete;

  // Waits until the holder has let go and ended.
  void wait();

 private:
  std::optional<ai_runtime::ChildProcess> process_;
};

}  // namespace test_support
#endif
