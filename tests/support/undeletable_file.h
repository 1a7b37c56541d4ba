// Makes a file that a program cannot delete, rename or write while it lives:
// the immutable flag on Linux (root only, `chattr +i`), the read-only attribute
// on Windows. The destructor takes it off again, so the sandbox can go.
#pragma once

#include <filesystem>

namespace test_support {

class UndeletableFile {
 public:
  explicit UndeletableFile(std::filesystem::path file);
  ~UndeletableFile();
  UndeletableFile(const UndeletableFile&) = delete;
  UndeletableFile& operator=(const UndeletableFile&) = delete;

  // False when this system would not make it so (not root, a file system
  // without the flag); the test then skips.
  bool applied() const { return applied_; }

 private:
  void set(bool on);

  std::filesystem::path file_;
  bool applied_ = false;
};

}  // namespace test_support
