// A file opened for appending whole lines, one implementation per platform
// (append_file_posix.cpp, append_file_win.cpp).
//
// open() creates the file when it is missing and never follows a link at its
// name: a symbolic link (on Windows any reparse point) there is refused, so
// that a planted link cannot make the tool write into another file. Each
// write() goes to the end in one call, so lines from two processes never tear.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "ai_runtime/platform/unique_handle.h"

namespace model_setup {

class AppendFile {
 public:
  // None when the file cannot be opened; `problem` then says why, in Chinese.
  static std::optional<AppendFile> open(const std::filesystem::path& path, std::string& problem);

  // False when the bytes could not be written.
  bool write(std::string_view bytes);

 private:
  // The platform's handle as a number: a file descriptor, or a HANDLE.
  struct HandleTraits {
    using Handle = std::intptr_t;
    static Handle invalid() { return -1; }
    static bool is_valid(Handle handle) { return handle != -1; }
    static void close(Handle handle);  // append_file_posix.cpp, append_file_win.cpp
  };

  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  ai_runtime::UniqueHandle<HandleTraits> handle_;
};

}  // namespace model_setup
