// The owners of the platform's file handles (UniqueHandle): ScopedHandle of a
// Win32 HANDLE, ScopedFd of a POSIX file descriptor.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "ai_runtime/platform/unique_handle.h"

namespace ai_runtime {

#ifdef _WIN32
// Win32 calls give either null or INVALID_HANDLE_VALUE for no handle.
struct Win32HandleTraits {
  using Handle = HANDLE;
  static Handle invalid() { return nullptr; }
  static bool is_valid(Handle handle) { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
  static void close(Handle handle) { CloseHandle(handle); }
};
using ScopedHandle = UniqueHandle<Win32HandleTraits>;
#else
struct FdTraits {
  using Handle = int;
  static Handle invalid() { return -1; }
  static bool is_valid(Handle fd) { return fd >= 0; }
  static void close(Handle fd) { ::close(fd); }
};
using ScopedFd = UniqueHandle<FdTraits>;
#endif

}  // namespace ai_runtime
