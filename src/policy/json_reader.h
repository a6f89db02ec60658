// The lexical layer of the configuration scanner: a bounded cursor, whitespace, expected
// characters, bare literal runs and strings read into a normalised fixed-size copy. The steps
// that run for every token are inline here; plain string bytes and indentation are taken a block
// of lanes at a time (byte_lanes.h), with results identical to taking them one by one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "policy/byte_lanes.h"
#include "policy/tunnel_config.h"

// For the few steps that run for every token, where a call would cost more than the step.
#if defined(__GNUC__) || defined(__clang__)
#define QUOR_POLICY_HOT inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define QUOR_POLICY_HOT __forceinline
#else
#define QUOR_POLICY_HOT inline
#endif

namespace quor {

// Filled in only when someone asked why a text was refused.
struct JsonExplanation {
  const char* begin;
  PolicyRejection* rejection;
  bool recorded;
};

// Nothing at or past `end` is ever read. `explanation` is null for the worker's call.
struct JsonCursor {
  const char* current;
  const char* end;
  JsonExplanation* explanation;
};

// Returns false, so that a check ends with `return Reject(...)`. When asked, records the first
// failure of the run: its reason and the first non-whitespace byte at or after `at`.
bool Reject(const JsonCursor& cursor, PolicyReason reason, const char* at);

// " \r\n\t", tested as bits of one word.
inline bool IsJsonWhitespace(unsigned char b) {
  constexpr uint64_t kWhitespace = 1ull << ' ' | 1ull << '\n' | 1ull << '\r' | 1ull << '\t';
  return b <= ' ' && (kWhitespace >> b & 1) != 0;
}

// Moves over " \r\n\t".
inline void SkipJsonWhitespace(JsonCursor& cursor);

// Skips whitespace, then consumes `c`; false (recording nothing) if another byte or the end is
// there, so callers can try one character and then another.
inline bool ExpectJsonChar(JsonCursor& cursor, char c);

// Consumes a run of "0123456789-eE+.truefalsn"; false if the run is empty. The scanner's bare
// values: true, false, null and numbers, but also nan or a lone minus.
inline bool SkipJsonLiteral(JsonCursor& cursor);

// ReadJsonString with the whitespace before it already skipped.
inline bool ReadJsonStringHere(JsonCursor& cursor, char* buffer, std::size_t capacity,
                               std::string_view* text, bool* cut);

// Reads one string into `buffer`: decoded, ASCII upper case folded to lower, every other byte
// outside 0x20..0x7E stored as 0x01, except that U+212A and U+017F (escaped or raw UTF-8) are
// stored as 'k' and 's', as the core's key matching folds them. Keeps the first capacity - 1
// bytes, then a NUL, and still reads and validates the rest. `text` views the stored bytes;
// `cut` says whether bytes were dropped, so that a judge of the copy knows it saw only a part.
inline bool ReadJsonString(JsonCursor& cursor, char* buffer, std::size_t capacity,
                           std::string_view* text, bool* cut);

namespace json_detail {

constexpr std::array<bool, 256> MakeLiteralTable() {
  std::array<bool, 256> table{};
  for (unsigned char c : std::string_view("0123456789-eE+.truefalsn")) table[c] = true;
  return table;
}
inline constexpr std::array<bool, 256> kIsLiteral = MakeLiteralTable();

// What a raw string byte stores, or a marker (0x80 and above, never stored) for the bytes that
// need a decision of their own.
inline constexpr uint8_t kControl = 0x80;
inline constexpr uint8_t kQuote = 0x81;
inline constexpr uint8_t kBackslash = 0x82;
inline constexpr uint8_t kFoldLead = 0x83;  // may begin U+212A (E2 84 AA) or U+017F (C5 BF)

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
inline constexpr std::array<uint8_t, 256> kStringTable = MakeStringTable();

// The byte before `p` had the marker `marker` (not kQuote): a control byte fails (next is null),
// an escape or a raw lead byte is decoded. Returned by value so the caller's position can stay
// in a register.
struct MarkedByte {
  const unsigned char* next;
  uint8_t stored;
};
MarkedByte ReadMarkedByte(JsonCursor& cursor, const char* opening, uint8_t marker,
                          const unsigned char* p);

// The wide steps are written once for either kind of lanes; the scanner uses NativeLanes, and
// the tests and the fuzzer compare both with a plain reading.
template <typename Lanes>
void SkipJsonWhitespaceWith(JsonCursor& cursor) {
  const auto* p = reinterpret_cast<const unsigned char*>(cursor.current);
  const auto* end = reinterpret_cast<const unsigned char*>(cursor.end);
  while (p != end && *p <= ' ' && IsJsonWhitespace(*p)) {
    ++p;
    // Indentation: spaces, taken a block at a time.
    while (static_cast<std::size_t>(end - p) >= Lanes::kWidth && *p == ' ') {
      auto other = Lanes::NotSpaces(Lanes::Load(p));
      if (!Lanes::None(other)) {
        p += Lanes::FirstLane(other);
        break;
      }
      p += Lanes::kWidth;
    }
  }
  cursor.current = reinterpret_cast<const char*>(p);
}

// The whole reader, from the byte after the opening quote.
template <typename Lanes>
bool ReadJsonStringBody(JsonCursor& cursor, char* buffer, std::size_t capacity,
                        std::string_view* text, bool* cut) {
  const char* opening = cursor.current - 1;
  const auto* p = reinterpret_cast<const unsigned char*>(cursor.current);
  const auto* end = reinterpret_cast<const unsigned char*>(cursor.end);
  const std::size_t last = capacity - 1;  // where the NUL goes once the copy is full
  std::size_t n = 0;
  bool dropped = false;
  for (;;) {
    // Wide step: the run of printable ASCII before the next byte that needs a decision.
    if (static_cast<std::size_t>(end - p) >= Lanes::kWidth) {
      auto block = Lanes::Load(p);
      if (n + Lanes::kWidth <= last) {
        auto stops = Lanes::StringStops(block);
        // Lanes from the stop on are garbage here; they are overwritten or cut off later.
        Lanes::StoreFolded(block, buffer + n);
        if (Lanes::None(stops)) {
          n += Lanes::kWidth;
          p += Lanes::kWidth;
          continue;
        }
        unsigned run = Lanes::FirstLane(stops);
        n += run;
        p += run;
      } else if (n == last) {
        // The copy is full: only the end of the string and escapes still matter.
        auto stops = Lanes::StringEnds(block);
        if (Lanes::None(stops)) {
          dropped = true;
          p += Lanes::kWidth;
          continue;
        }
        unsigned run = Lanes::FirstLane(stops);
        dropped |= run != 0;
        p += run;
      }
    }
    // Byte step.
    if (p == end) return Reject(cursor, PolicyReason::kUnterminatedString, opening);
    uint8_t stored = kStringTable[*p++];
    if (stored >= 0x80) {
      if (stored == kQuote) break;
      MarkedByte marked = ReadMarkedByte(cursor, opening, stored, p);
      if (marked.next == nullptr) return false;
      p = marked.next;
      stored = marked.stored;
    }
    // Past the capacity the byte is dropped: the last slot is rewritten until the NUL lands.
    buffer[n] = static_cast<char>(stored);
    dropped |= n == last;
    n += n < last;
  }
  buffer[n] = 0;
  cursor.current = reinterpret_cast<const char*>(p);
  *text = std::string_view(buffer, n);
  *cut = dropped;
  return true;
}

template <typename Lanes>
QUOR_POLICY_HOT bool ReadJsonStringHereWith(JsonCursor& cursor, char* buffer, std::size_t capacity,
                                            std::string_view* text, bool* cut) {
  if (cursor.current == cursor.end || *cursor.current != '"') {
    return Reject(cursor, PolicyReason::kExpectedString, cursor.current);
  }
  ++cursor.current;
  // Most keys and values are short plain ASCII, closed within one block: read those here
  // without a call, and everything else from the start by the whole reader.
  const auto* p = reinterpret_cast<const unsigned char*>(cursor.current);
  if (static_cast<std::size_t>(cursor.end - cursor.current) >= Lanes::kWidth &&
      capacity > Lanes::kWidth) {
    auto block = Lanes::Load(p);
    auto stops = Lanes::StringStops(block);
    if (!Lanes::None(stops)) {
      unsigned size = Lanes::FirstLane(stops);
      if (p[size] == '"') {
        Lanes::StoreFolded(block, buffer);
        buffer[size] = 0;
        cursor.current += size + 1;
        *text = std::string_view(buffer, size);
        *cut = false;
        return true;
      }
    }
  }
  return ReadJsonStringBody<Lanes>(cursor, buffer, capacity, text, cut);
}

}  // namespace json_detail

inline void SkipJsonWhitespace(JsonCursor& cursor) {
  json_detail::SkipJsonWhitespaceWith<lanes::NativeLanes>(cursor);
}

inline bool ExpectJsonChar(JsonCursor& cursor, char c) {
  SkipJsonWhitespace(cursor);
  if (cursor.current == cursor.end || *cursor.current != c) return false;
  ++cursor.current;
  return true;
}

inline bool SkipJsonLiteral(JsonCursor& cursor) {
  const char* start = cursor.current;
  const char* p = start;
  while (p != cursor.end && json_detail::kIsLiteral[static_cast<unsigned char>(*p)]) ++p;
  cursor.current = p;
  return p != start || Reject(cursor, PolicyReason::kExpectedValue, start);
}

QUOR_POLICY_HOT bool ReadJsonStringHere(JsonCursor& cursor, char* buffer, std::size_t capacity,
                                        std::string_view* text, bool* cut) {
  return json_detail::ReadJsonStringHereWith<lanes::NativeLanes>(cursor, buffer, capacity, text,
                                                                 cut);
}

inline bool ReadJsonString(JsonCursor& cursor, char* buffer, std::size_t capacity,
                           std::string_view* text, bool* cut) {
  SkipJsonWhitespace(cursor);
  return ReadJsonStringHere(cursor, buffer, capacity, text, cut);
}

}  // namespace quor
