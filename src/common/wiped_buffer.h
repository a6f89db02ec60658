// A heap buffer for text that must not outlive its use (configurations): zeroed over its full
// length before it is freed, on every path.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

// Zeroes memory in a way the optimiser may not drop as a dead store.
void WipeBytes(void* data, std::size_t size);

class WipedBuffer {
 public:
  WipedBuffer() = default;
  ~WipedBuffer() { Release(); }
  WipedBuffer(WipedBuffer&& other) noexcept;
  WipedBuffer& operator=(WipedBuffer&& other) noexcept;
  WipedBuffer(const WipedBuffer&) = delete;
  WipedBuffer& operator=(const WipedBuffer&) = delete;

  // Allocates `size` bytes (uninitialised); false when no memory.
  bool Allocate(std::size_t size);
  // Wipes and frees; safe to call twice.
  void Release();

  uint8_t* data() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  std::size_t size() const { return size_; }

 private:
  uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quor
