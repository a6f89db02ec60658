#include "policy/json_reader.h"

#include <array>
#include <cstdint>

namespace quor {
namespace {

constexpr char kJsonLiteralChars[] = "0123456789-eE+.truefalsn";

constexpr std::array<bool, 256> MakeLiteralTable() {
  std::array<bool, 256> table{};
  for (const char* p = kJsonLiteralChars; *p != 0; ++p)
    table[static_cast<unsigned char>(*p)] = true;
  return table;
}
constexpr std::array<bool, 256> kIsLiteral = MakeLiteralTable();

// What a raw string byte stores, or one of the markers (all >= 0x80, never stored) for the bytes
// that need a decision.
constexpr uint8_t kControl = 0x80;
constexpr uint8_t kQuote = 0x81;
constexpr uint8_t kBackslash = 0x82;
constexpr uint8_t kFoldLead = 0x83;  // may begin U+212A (E2 84 AA) or U+017F (C5 BF)

constexpr uint8_t StoredCode(uint32_t code) {
  if (code >= 'A' && code <= 'Z') return static_cast<uint8_t>(code + 0x20);
  if (code >= 0x20 && code <= 0x7E) return static_cast<uint8_t>(code);
  if (code == 0x212A) return 'k';  // KELVIN SIGN
  if (code == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return 0x01;
}

constexpr std::array<uint8_t, 256> MakeStringTable() {
  std::array<uint8_t, 256> table{};
  for (uint32_t b = 0; b < 256; ++b) table[b] = b < 0x20 ? kControl : StoredCode(b);
  table['"'] = kQuote;
  table['\\'] = kBackslash;
  table[0xE2] = kFoldLead;
  table[0xC5] = kFoldLead;
  return table;
}
constexpr std::array<uint8_t, 256> kStringTable = MakeStringTable();

int HexValue(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'f') return b - 'a' + 10;
  if (b >= 'A' && b <= 'F') return b - 'A' + 10;
  return -1;
}

// The escape after a backslash at p[-1]: its stored byte, or false. Moves p past it.
bool ReadEscape(JsonCursor& cursor, const char* opening, const unsigned char*& p,
                const unsigned char* end, uint8_t* stored) {
  const char* backslash = reinterpret_cast<const char*>(p) - 1;
  if (p == end) return Reject(cursor, PolicyReason::kUnterminatedString, opening);
  unsigned char e = *p++;
  switch (e) {
    case 'u': {
      if (end - p < 4) return Reject(cursor, PolicyReason::kInvalidUnicodeEscape, backslash);
      uint32_t code = 0;
      for (int i = 0; i < 4; ++i) {
        int digit = HexValue(p[i]);
        if (digit < 0) return Reject(cursor, PolicyReason::kInvalidUnicodeEscape, backslash);
        code = code << 4 | static_cast<uint32_t>(digit);
      }
      p += 4;
      *stored = StoredCode(code);
      return true;
    }
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      *stored = 0x01;
      return true;
    case '\\':
    case '/':
    case '"':
      *stored = e;
      return true;
    default:
      return Reject(cursor, PolicyReason::kInvalidEscape, backslash);
  }
}

// A raw byte E2 or C5 at p[-1]: the folded letter when the whole sequence is there, else 0x01.
uint8_t ReadFoldLead(const unsigned char*& p, const unsigned char* end) {
  unsigned char lead = p[-1];
  if (lead == 0xE2 && end - p >= 2 && p[0] == 0x84 && p[1] == 0xAA) {
    p += 2;
    return 'k';
  }
  if (lead == 0xC5 && end - p >= 1 && p[0] == 0xBF) {
    p += 1;
    return 's';
  }
  return 0x01;
}

}  // namespace

bool Reject(const JsonCursor& cursor, PolicyReason reason, const char* at) {
  JsonExplanation* explanation = cursor.explanation;
  if (explanation == nullptr || explanation->recorded) return false;
  while (at != cursor.end && IsJsonWhitespace(static_cast<unsigned char>(*at))) ++at;
  // A closer where a member or element must stand: name the comma before it.
  bool closer = at != cursor.end && (*at == '}' || *at == ']');
  if (closer &&
      (reason == PolicyReason::kExpectedString || reason == PolicyReason::kExpectedValue ||
       reason == PolicyReason::kExpectedObject)) {
    const char* before = at;
    while (before != explanation->begin &&
           IsJsonWhitespace(static_cast<unsigned char>(before[-1]))) {
      --before;
    }
    if (before != explanation->begin && before[-1] == ',') reason = PolicyReason::kTrailingComma;
  }
  explanation->rejection->reason = reason;
  explanation->rejection->offset = static_cast<std::size_t>(at - explanation->begin);
  explanation->recorded = true;
  return false;
}

void SkipJsonWhitespace(JsonCursor& cursor) {
  const char* p = cursor.current;
  while (p != cursor.end && IsJsonWhitespace(static_cast<unsigned char>(*p))) ++p;
  cursor.current = p;
}

bool SkipJsonLiteral(JsonCursor& cursor) {
  const char* start = cursor.current;
  const char* p = start;
  while (p != cursor.end && kIsLiteral[static_cast<unsigned char>(*p)]) ++p;
  cursor.current = p;
  return p != start || Reject(cursor, PolicyReason::kExpectedValue, start);
}

bool ReadJsonString(JsonCursor& cursor, char* buffer, std::size_t capacity,
                    std::string_view* text) {
  if (!ExpectJsonChar(cursor, '"')) {
    return Reject(cursor, PolicyReason::kExpectedString, cursor.current);
  }
  const char* opening = cursor.current - 1;
  const auto* p = reinterpret_cast<const unsigned char*>(cursor.current);
  const auto* end = reinterpret_cast<const unsigned char*>(cursor.end);
  std::size_t n = 0;
  for (;;) {
    if (p == end) return Reject(cursor, PolicyReason::kUnterminatedString, opening);
    uint8_t stored = kStringTable[*p++];
    if (stored >= 0x80) {
      if (stored == kQuote) break;
      if (stored == kControl) {
        return Reject(cursor, PolicyReason::kControlCharacterInString,
                      reinterpret_cast<const char*>(p - 1));
      }
      if (stored == kBackslash) {
        if (!ReadEscape(cursor, opening, p, end, &stored)) return false;
      } else {
        stored = ReadFoldLead(p, end);
      }
    }
    // Past the capacity the byte is dropped: the last slot is rewritten until the NUL lands.
    buffer[n] = static_cast<char>(stored);
    n += n + 1 < capacity;
  }
  buffer[n] = 0;
  cursor.current = reinterpret_cast<const char*>(p);
  *text = std::string_view(buffer, n);
  return true;
}

}  // namespace quor
