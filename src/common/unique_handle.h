// Move-only ownership of a kernel handle for locals; closes it on every path.
#pragma once

#include "os/types.h"

namespace quor {

// The object holds either a handle it must close or a value for which os::IsValid is false, which
// Reset leaves alone. Moves go through Release, so the source is left with os::kNoHandle.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(os::Handle handle) : handle_(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    // Release runs first, as the argument, so the source is already empty when Reset closes the
    // handle held here.
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  os::Handle get() const { return handle_; }
  bool valid() const { return os::IsValid(handle_); }
  explicit operator bool() const { return valid(); }

  // The caller takes over closing the returned handle.
  os::Handle Release() {
    os::Handle h = handle_;
    handle_ = os::kNoHandle;
    return h;
  }

  // The new handle must differ from the one held, since the old one is closed before the new one
  // is stored.
  void Reset(os::Handle handle = os::kNoHandle) {
    if (os::IsValid(handle_)) os::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  os::Handle handle_ = os::kNoHandle;
};

}  // namespace quor
