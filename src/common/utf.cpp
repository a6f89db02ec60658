#include "common/utf.h"

#include <cstdint>

namespace quor {
namespace {

bool IsHighSurrogate(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLowSurrogate(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

}  // namespace

bool Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t capacity,
                 std::size_t* written) {
  std::size_t n = 0;
  *written = 0;
  for (std::size_t i = 0; i < length; ++i) {
    uint32_t code = text[i];
    if (IsHighSurrogate(text[i])) {
      if (i + 1 >= length || !IsLowSurrogate(text[i + 1])) return false;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
      ++i;
    } else if (IsLowSurrogate(text[i])) {
      return false;
    }
    uint8_t bytes[4];
    std::size_t count;
    if (code < 0x80) {
      bytes[0] = static_cast<uint8_t>(code);
      count = 1;
    } else if (code < 0x800) {
      bytes[0] = static_cast<uint8_t>(0xC0 | (code >> 6));
      bytes[1] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      count = 2;
    } else if (code < 0x10000) {
      bytes[0] = static_cast<uint8_t>(0xE0 | (code >> 12));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      count = 3;
    } else {
      bytes[0] = static_cast<uint8_t>(0xF0 | (code >> 18));
      bytes[1] = static_cast<uint8_t>(0x80 | ((code >> 12) & 0x3F));
      bytes[2] = static_cast<uint8_t>(0x80 | ((code >> 6) & 0x3F));
      bytes[3] = static_cast<uint8_t>(0x80 | (code & 0x3F));
      count = 4;
    }
    if (out != nullptr) {
      // n never exceeds capacity while writing, so this subtraction cannot wrap.
      if (count > capacity - n) return false;
      for (std::size_t k = 0; k < count; ++k) out[n + k] = static_cast<char>(bytes[k]);
    }
    n += count;
  }
  *written = n;
  return true;
}

bool Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t capacity,
                 std::size_t* written) {
  const auto* s = reinterpret_cast<const uint8_t*>(text);
  std::size_t n = 0;
  *written = 0;
  for (std::size_t i = 0; i < length;) {
    uint32_t code;
    std::size_t extra;
    uint32_t lead = s[i];
    if (lead < 0x80) {
      code = lead;
      extra = 0;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      code = lead & 0x1F;
      extra = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      code = lead & 0x0F;
      extra = 2;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      code = lead & 0x07;
      extra = 3;
    } else {
      return false;
    }
    // i is below length here, so the right side is the number of bytes after the lead; a sequence
    // cut short by the end fails before its missing bytes are read.
    if (extra > length - i - 1) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      code = (code << 6) | (s[i + k] & 0x3F);
    }
    // Two-byte forms need no overlong test because the leads C0 and C1 were refused above. E0 80
    // 80 decodes to 0 and F4 90 80 80 to 0x110000, so both fail here.
    if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10FFFF)) ||
        (code >= 0xD800 && code <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
    std::size_t units = code >= 0x10000 ? 2 : 1;
    if (out != nullptr) {
      if (units > capacity - n) return false;
      if (units == 1) {
        out[n] = static_cast<char16_t>(code);
      } else {
        // For 0x1F600 the offset is 0xF600: its upper bits 0x3D give D83D and its low ten bits
        // 0x200 give DE00.
        out[n] = static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
        out[n + 1] = static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
      }
    }
    n += units;
  }
  *written = n;
  return true;
}

std::string Utf16ToUtf8Lossy(const char16_t* value) {
  std::string utf8;
  for (std::size_t i = 0; value[i] != 0; ++i) {
    uint32_t c = value[i];
    if (IsHighSurrogate(value[i]) && IsLowSurrogate(value[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (value[i + 1] - 0xDC00u);
      ++i;
    } else if (IsHighSurrogate(value[i]) || IsLowSurrogate(value[i])) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | (c >> 18));
      utf8 += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return utf8;
}

}  // namespace quor
