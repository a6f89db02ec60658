#include "tunnel/error_redaction.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/wiped_buffer.h"

namespace quor {
namespace {

// A string value of the configuration: where its escaped bytes are, and how it is judged. No
// copy of a value is made: the decoded form is read off the escaped one as it is compared.
struct Value {
  const char* raw;
  std::size_t length;
  std::size_t decoded_length;
  bool secret;
};

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameIgnoringCase(const char* text, std::size_t length, const char* word) {
  std::size_t size = std::strlen(word);
  if (size != length) return false;
  for (std::size_t i = 0; i < size; ++i) {
    if (Lower(text[i]) != word[i]) return false;
  }
  return true;
}

bool EndsWithIgnoringCase(const char* text, std::size_t length, const char* word) {
  std::size_t size = std::strlen(word);
  return size <= length && SameIgnoringCase(text + length - size, size, word);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ReadHex4(const char* raw, std::size_t length, std::size_t at, uint32_t* code) {
  if (at + 4 > length) return false;
  *code = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    int digit = HexDigit(raw[at + i]);
    if (digit < 0) return false;
    *code = *code * 16 + static_cast<uint32_t>(digit);
  }
  return true;
}

std::size_t EncodeUtf8(uint32_t code, char out[4]) {
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

// The decoded bytes of the escaped value's next unit at `*at` (into `out`, at most 4), as a
// JSON parser reads it: an unpaired surrogate becomes U+FFFD; an escape that is not one is
// taken as its characters.
std::size_t DecodeNext(const char* raw, std::size_t length, std::size_t* at, char out[4]) {
  static const char kEscaped[] = "\"\\/bfnrt";
  static const char kDecoded[] = "\"\\/\b\f\n\r\t";
  char c = raw[*at];
  if (c != '\\' || *at + 1 >= length) {
    out[0] = c;
    ++*at;
    return 1;
  }
  char e = raw[*at + 1];
  const char* simple = e != 0 ? std::strchr(kEscaped, e) : nullptr;
  if (simple != nullptr) {
    out[0] = kDecoded[simple - kEscaped];
    *at += 2;
    return 1;
  }
  uint32_t code = 0;
  if (e != 'u' || !ReadHex4(raw, length, *at + 2, &code)) {
    out[0] = c;
    ++*at;
    return 1;
  }
  *at += 6;
  if (code >= 0xD800 && code <= 0xDBFF) {
    uint32_t low = 0;
    if (*at + 1 < length && raw[*at] == '\\' && raw[*at + 1] == 'u' &&
        ReadHex4(raw, length, *at + 2, &low) && low >= 0xDC00 && low <= 0xDFFF) {
      *at += 6;
      return EncodeUtf8(0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00), out);
    }
    code = 0xFFFD;
  } else if (code >= 0xDC00 && code <= 0xDFFF) {
    code = 0xFFFD;
  }
  return EncodeUtf8(code, out);
}

std::size_t DecodedLength(const char* raw, std::size_t length) {
  std::size_t decoded = 0;
  char unit[4];
  for (std::size_t at = 0; at < length;) decoded += DecodeNext(raw, length, &at, unit);
  return decoded;
}

// The configuration's string values, keys excluded, each judged by the key it was the value
// of (the last key seen before it: a string in an array belongs to the array's key).
std::vector<Value> StringValues(const char* json) {
  std::vector<Value> values;
  const char* key = nullptr;
  std::size_t key_length = 0;
  for (std::size_t i = 0; json[i] != 0; ++i) {
    if (json[i] != '"') continue;
    std::size_t start = i + 1;
    std::size_t end = start;
    while (json[end] != 0 && json[end] != '"') end += json[end] == '\\' && json[end + 1] ? 2 : 1;
    if (json[end] == 0) break;
    std::size_t after = end + 1;
    while (json[after] == ' ' || json[after] == '\t' || json[after] == '\r' ||
           json[after] == '\n') {
      ++after;
    }
    i = end;
    if (json[after] == ':') {
      key = json + start;
      key_length = end - start;
      continue;
    }
    if (end == start) continue;
    bool secret = key != nullptr && IsSecretKey(key, key_length);
    values.push_back({json + start, end - start, DecodedLength(json + start, end - start), secret});
  }
  return values;
}

bool IsWordByte(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (static_cast<unsigned char>(c) >= 0x80);
}

// How many bytes of `text` from `at` the value covers in one form: the whole value, or the
// part of it before the text ends (`*cut_by_end`). 0 when it does not match.
std::size_t MatchAt(const Value& value, bool decoded, const char* text, std::size_t at,
                    bool* cut_by_end) {
  *cut_by_end = false;
  std::size_t same = 0;
  char unit[4];
  for (std::size_t i = 0; i < value.length;) {
    std::size_t size = 1;
    if (decoded) {
      size = DecodeNext(value.raw, value.length, &i, unit);
    } else {
      unit[0] = value.raw[i++];
    }
    for (std::size_t k = 0; k < size; ++k, ++same) {
      if (text[at + same] == 0) {
        *cut_by_end = true;
        return same;
      }
      if (text[at + same] != unit[k]) return 0;
    }
  }
  return same;
}

// The length of the longest value that covers the text at `at`, by the rules in the header.
std::size_t ValueAt(const std::vector<Value>& values, const char* text, std::size_t at) {
  std::size_t longest = 0;
  for (const Value& value : values) {
    bool anywhere = value.decoded_length >= kRedactedValueMinBytes ||
                    (value.secret && value.decoded_length >= kSecretAnywhereMinBytes);
    if (!anywhere && !value.secret) continue;
    std::size_t enough = value.secret ? kSecretAnywhereMinBytes : kRedactedValueMinBytes;
    for (bool decoded : {true, false}) {
      bool cut_by_end = false;
      std::size_t same = MatchAt(value, decoded, text, at, &cut_by_end);
      if (same == 0) continue;
      bool counts = false;
      if (anywhere) {
        counts = !cut_by_end || same >= enough;
      } else if (!cut_by_end) {
        counts = (at == 0 || !IsWordByte(text[at - 1])) && !IsWordByte(text[at + same]);
      }
      if (counts && same > longest) longest = same;
    }
  }
  return longest;
}

}  // namespace

bool IsSecretKey(const char* key, std::size_t length) {
  for (const char* name : {"id", "uuid", "pass", "passwd", "password", "secret", "key", "psk",
                           "token", "auth", "seed"}) {
    if (SameIgnoringCase(key, length, name)) return true;
  }
  for (const char* ending : {"password", "passwd", "secret", "key", "psk", "token"}) {
    if (EndsWithIgnoringCase(key, length, ending)) return true;
  }
  return false;
}

// Built into a second buffer from the original text, so that a value is judged against the
// text as the core wrote it.
void RedactConfigurationValues(const char* configuration, char* text, std::size_t capacity) {
  if (configuration == nullptr || capacity == 0) return;
  if (capacity > kMaxRedactedText) capacity = kMaxRedactedText;
  std::vector<Value> values = StringValues(configuration);
  char out[kMaxRedactedText];
  std::size_t o = 0;
  for (std::size_t i = 0; text[i] != 0 && o + 1 < capacity;) {
    std::size_t value = ValueAt(values, text, i);
    if (value == 0) {
      out[o++] = text[i++];
      continue;
    }
    for (const char* m = kRedactedMark; *m != 0 && o + 1 < capacity; ++m) out[o++] = *m;
    i += value;
  }
  std::memcpy(text, out, o);
  text[o] = 0;
  WipeBytes(out, sizeof out);
}

}  // namespace quor
