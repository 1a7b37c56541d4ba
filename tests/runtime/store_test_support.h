// Small helpers shared by the store tests.
#pragma once

#include <filesystem>
#include <string>

#include "ai_runtime/platform/text.h"

namespace store_tests {

namespace fs = std::filesystem;

inline std::string u8(const fs::path& path) { return ai_runtime::path_to_utf8(path); }
inline fs::path p8(const std::string& text) { return ai_runtime::path_from_utf8(text); }

// Changes the current directory for one test and changes it back.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const fs::path& dir) : previous_(fs::current_path()) { fs::current_path(dir); }
  ~ScopedCurrentDirectory() {
    std::error_code ec;
    fs::current_path(previous_, ec);
  }
  ScopedCurrentDirectory(const ScopedCurrentDirectory&) = delete;
  ScopedCurrentDirectory& operator=(const ScopedCurrentDirectory&) = delete;

 private:
  fs::path previous_;
};

}  // namespace store_tests
