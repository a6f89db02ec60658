/*
 * Settles the string bytes that the header's inline reader cannot store straight from its table,
 * and records why a text was refused. ReadMarkedByte branches on the marker: a backslash goes to
 * ReadEscape, a possible fold lead to ReadFoldLead, and a control byte fails. The reader gets back
 * one byte to store and the position to go on from. Failures pass through Reject, which writes the
 * shared JsonExplanation once, so the check that fails first decides the reason.
 */
#include "policy/json_reader.h"

#include <cstdint>

namespace quor {
namespace json_detail {
namespace {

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
  // The length test comes first so that p[1] is never read past the end. On a mismatch p stays
  // put, so a quote right after the lead still closes the string.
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

MarkedByte ReadMarkedByte(JsonCursor& cursor, const char* opening, uint8_t marker,
                          const unsigned char* p) {
  const auto* end = reinterpret_cast<const unsigned char*>(cursor.end);
  uint8_t stored = 0x01;
  if (marker == kBackslash) {
    if (!ReadEscape(cursor, opening, p, end, &stored)) return {nullptr, 0};
    return {p, stored};
  }
  if (marker == kFoldLead) {
    stored = ReadFoldLead(p, end);
    return {p, stored};
  }
  Reject(cursor, PolicyReason::kControlCharacterInString, reinterpret_cast<const char*>(p - 1));
  return {nullptr, 0};
}

}  // namespace json_detail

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
    // In "[1, ]" the failure lands on ']' at offset 4; stepping back over the space finds the
    // comma, so the reason becomes kTrailingComma while the offset stays 4. In "{"a":}" a colon is
    // found and the reason is kept.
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

}  // namespace quor
