// The move-only owner of an operating-system handle: the handle is closed
// exactly once, by reset() or on destruction, and an owner moved from holds
// nothing. `Traits` says what the handle is:
//   using Handle = ...;                  the handle's type
//   static Handle invalid();             what an empty owner holds
//   static bool is_valid(Handle h);      whether `h` is open and to be closed
//   static void close(Handle h);         closes an open handle; never fails
#pragma once

#include <utility>

namespace ai_runtime {

template <class Traits>
class UniqueHandle {
 public:
  using Handle = typename Traits::Handle;

  UniqueHandle() = default;
  explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  Handle get() const noexcept { return handle_; }
  bool valid() const noexcept { return Traits::is_valid(handle_); }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the handle up without closing it.
  Handle release() noexcept { return std::exchange(handle_, Traits::invalid()); }
  // Closes what is held, then holds `handle`.
  void reset(Handle handle = Traits::invalid()) noexcept {
    if (valid()) Traits::close(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_ = Traits::invalid();
};

}  // namespace ai_runtime
