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

namespace model_setup {

class AppendFile {
 public:
  // None when the file cannot be opened; `problem` then says why, in Chinese.
  static std::optional<AppendFile> open(const std::filesystem::path& path, std::string& problem);

  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // False when the bytes could not be written.
  bool write(std::string_view bytes);

 private:
  explicit AppendFile(std::intptr_t handle) : handle_(handle) {}
  void close();
  std::intptr_t handle_ = -1;
};

}  // namespace model_setup
