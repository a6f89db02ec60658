// The lexical layer of the configuration scanner: a bounded cursor, whitespace, expected
// characters, bare literal runs and strings read into a normalised fixed-size copy.
#pragma once

#include <cstddef>
#include <string_view>

#include "policy/tunnel_config.h"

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

inline bool IsJsonWhitespace(unsigned char b) {
  return b == ' ' || b == '\n' || b == '\r' || b == '\t';
}

// Moves over " \r\n\t".
void SkipJsonWhitespace(JsonCursor& cursor);

// Skips whitespace, then consumes `c`; false (recording nothing) if another byte or the end is
// there, so callers can try one character and then another.
inline bool ExpectJsonChar(JsonCursor& cursor, char c) {
  SkipJsonWhitespace(cursor);
  if (cursor.current == cursor.end || *cursor.current != c) return false;
  ++cursor.current;
  return true;
}

// Consumes a run of "0123456789-eE+.truefalsn"; false if the run is empty. The scanner's bare
// values: true, false, null and numbers, but also nan or a lone minus.
bool SkipJsonLiteral(JsonCursor& cursor);

// Reads one string into `buffer`: decoded, ASCII upper case folded to lower, every other byte
// outside 0x20..0x7E stored as 0x01, except that U+212A and U+017F (escaped or raw UTF-8) are
// stored as 'k' and 's', as the core's key matching folds them. Keeps the first capacity - 1
// bytes, then a NUL, and still reads and validates the rest. `text` views the stored bytes.
bool ReadJsonString(JsonCursor& cursor, char* buffer, std::size_t capacity, std::string_view* text);

}  // namespace quor
