// A file opened for appending whole lines, one implementation per platform
// (append_file_posix.cpp, append_file_win.cpp).
//
// open() creates the file when it is missing and never follows a link at its
// name: a symbolic link (on Windows any reparse point) there is refused, so
// that a planted link cannot make the tool write into another file. Each
// write() goes to the end in one call, so lines from two processes never tear.
//
// The file's lock is one for all the tools that have it open, in this process
// and in others: a tool takes it for each write, and a tool that shortens the
// file takes it over the read and the rewrite, so that no line written
// meanwhile is lost. The tools hold it for milliseconds; a wait for it is
// bounded, since another program (a script's flock, a Windows program locking
// the whole file) may hold it without end. The file is rewritten in place,
// never replaced, so that a tool that has it open goes on writing into the
// file at the name.
#pragma once

#include <chrono>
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

  // False when the bytes could not be written (a full disk, another program
  // locking the file's bytes); `problem` then says why, in Chinese. Appends in
  // one call, with the lock held or not.
  bool write(std::string_view bytes, std::string& problem);

  // Takes the lock, waiting at most `wait` for it; false when another holds
  // it still. unlock() gives it back. Not taken twice.
  bool lock(std::chrono::milliseconds wait);
  void unlock();
  // The file's size, and `count` of its bytes from `offset` (fewer at its end).
  std::uint64_t size() const;
  std::string read(std::uint64_t offset, std::size_t count) const;
  // Makes `bytes`, the file's last bytes or fewer, its whole content: written
  // over its start before it is cut short, so that stopped halfway the file
  // still ends as it did. Under the lock.
  bool replace(std::string_view bytes);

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
