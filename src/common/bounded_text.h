// A fixed-capacity, always NUL-terminated text buffer whose appends fail rather than truncate.
// Every path and command line is composed through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace quor {

template <typename Char, std::size_t Capacity>
class BoundedText {
  static_assert(Capacity >= 1, "room for the NUL");

 public:
  BoundedText() { data_[0] = 0; }

  // Capacity counts the terminating NUL, as Win32 buffer sizes do.
  static constexpr std::size_t capacity() { return Capacity; }
  std::size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  const Char* c_str() const { return data_; }
  Char* data() { return data_; }
  Char operator[](std::size_t i) const { return data_[i]; }

  void Clear() { Truncate(0); }

  // Records the length of text an OS call wrote straight into data(); false (and empty) when
  // it leaves no room for the NUL.
  bool AdoptFilled(std::size_t length) {
    if (length >= Capacity) {
      Clear();
      return false;
    }
    length_ = length;
    data_[length_] = 0;
    return true;
  }

  // Shortens the text to `length` units; a larger length is ignored.
  void Truncate(std::size_t length) {
    if (length < length_) {
      length_ = length;
      data_[length_] = 0;
    }
  }

  bool Append(Char unit) { return Append(&unit, 1); }

  bool Append(const Char* text, std::size_t count) {
    if (count >= Capacity - length_) return false;
    for (std::size_t i = 0; i < count; ++i) data_[length_ + i] = text[i];
    length_ += count;
    data_[length_] = 0;
    return true;
  }

  // A NUL-terminated text.
  bool Append(const Char* text) {
    std::size_t count = 0;
    while (text[count] != 0) ++count;
    return Append(text, count);
  }

  // Narrow ASCII into a wide buffer (literals such as "quorcore.dll").
  template <typename C = Char,
            typename = typename std::enable_if<!std::is_same<C, char>::value>::type>
  bool AppendAscii(const char* text) {
    std::size_t count = 0;
    while (text[count] != 0) ++count;
    if (count >= Capacity - length_) return false;
    for (std::size_t i = 0; i < count; ++i) data_[length_ + i] = static_cast<Char>(text[i]);
    length_ += count;
    data_[length_] = 0;
    return true;
  }

  // Decimal, as "%llu".
  bool AppendDecimal(uint64_t value) {
    Char digits[20];
    std::size_t n = 0;
    do {
      digits[n++] = static_cast<Char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    if (n >= Capacity - length_) return false;
    for (std::size_t i = 0; i < n; ++i) data_[length_ + i] = digits[n - 1 - i];
    length_ += n;
    data_[length_] = 0;
    return true;
  }

  // Zero-padded lowercase hexadecimal of exactly `width` digits, as "%08lx".
  bool AppendHex(uint64_t value, std::size_t width) {
    if (width > 16 || width >= Capacity - length_) return false;
    for (std::size_t i = 0; i < width; ++i) {
      unsigned nibble = static_cast<unsigned>((value >> (4 * (width - 1 - i))) & 0xF);
      data_[length_ + i] = static_cast<Char>(nibble < 10 ? '0' + nibble : 'a' + nibble - 10);
    }
    length_ += width;
    data_[length_] = 0;
    return true;
  }

 private:
  Char data_[Capacity];
  std::size_t length_ = 0;
};

// Index of the last occurrence of `unit` in text[0, length), or `length` when absent.
template <typename Char>
std::size_t FindLast(const Char* text, std::size_t length, Char unit) {
  for (std::size_t i = length; i > 0; --i) {
    if (text[i - 1] == unit) return i - 1;
  }
  return length;
}

}  // namespace quor
