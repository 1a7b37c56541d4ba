/*
 * Sets a protecting flag on a file at construction and clears it at destruction, both through
 * set(). applied_ records whether the flag took hold, and the destructor acts only if it did.
 */
#include "tests/support/undeletable_file.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace test_support {

UndeletableFile::UndeletableFile(std::filesystem::path file) : file_(std::move(file)) { set(true); }

UndeletableFile::~UndeletableFile() {
  if (applied_) set(false);
}

void UndeletableFile::set(bool on) {
#ifdef _WIN32
  DWORD attributes = GetFileAttributesW(file_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return;
  // Changes one bit and keeps the file's other attributes.
  attributes = on ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  applied_ = SetFileAttributesW(file_.c_str(), attributes) != 0 && on;
#else
  // Opened for reading because an immutable file cannot be opened for writing, which would stop
  // the flag from being cleared.
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    applied_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0 && on;
  }
  ::close(fd);
#endif
}

}  // namespace test_support
