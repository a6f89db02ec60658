/*
 * Zeroes memory before giving it back. Allocate, move assignment and the destructor go through
 * Release, which wipes size_ bytes and then frees them, so data_ and size_ must change together.
 */
#include "common/wiped_buffer.h"

#include <cstring>

#include "os/memory.h"

namespace quor {
namespace {

// Called through a volatile pointer, so the compiler cannot prove the stores dead.
void* (*const volatile g_memset)(void*, int, std::size_t) = std::memset;

}  // namespace

void WipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size != 0) g_memset(data, 0, size);
}

WipedBuffer::WipedBuffer(WipedBuffer&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

WipedBuffer& WipedBuffer::operator=(WipedBuffer&& other) noexcept {
  // A self-move would otherwise wipe and free the very buffer it is about to take.
  if (this != &other) {
    Release();
    data_ = other.data_;
    size_ = other.size_;
    other.data_ = nullptr;
    other.size_ = 0;
  }
  return *this;
}

bool WipedBuffer::Allocate(std::size_t size) {
  // The old content goes first, so a failed allocation leaves the buffer empty, not unchanged.
  Release();
  data_ = static_cast<uint8_t*>(os::AllocateBytes(size));
  if (data_ == nullptr) return false;
  size_ = size;
  return true;
}

void WipedBuffer::Release() {
  if (data_ == nullptr) return;
  WipeBytes(data_, size_);
  os::FreeBytes(data_);
  data_ = nullptr;
  size_ = 0;
}

}  // namespace quor
