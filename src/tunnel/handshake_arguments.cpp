#include "tunnel/handshake_arguments.h"

namespace quor {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

// One handle value of the hand-off argument, ended by `terminator`; `*cursor` moves past it.
bool ParseHandleValue(const char** cursor, char terminator, uint64_t* value) {
  const char* p = *cursor;
  std::size_t digits = 0;
  while (IsDigit(p[digits])) ++digits;
  // The digit limit also keeps the sum below from overflowing: ten digits reach at most
  // 9999999999, far inside 64 bits.
  if (digits < 1 || digits > 10) return false;
  if (digits > 1 && p[0] == '0') return false;
  uint64_t number = 0;
  for (std::size_t i = 0; i < digits; ++i) number = number * 10 + static_cast<uint64_t>(p[i] - '0');
  // "128" passes, while "130" fails because it is not a multiple of 4.
  if (number < 1 || number > 0xFFFFFFFFull || number % 4 != 0) return false;
  // With a NUL terminator the cursor ends up one past the end of the string, so the last field
  // must be the final call.
  if (p[digits] != terminator) return false;
  *value = number;
  *cursor = p + digits + 1;
  return true;
}

}  // namespace

bool ParseServiceHandoffArgument(const char* argument, HandoffHandleValues* values) {
  const char* cursor = argument;
  HandoffHandleValues parsed;
  if (!ParseHandleValue(&cursor, ':', &parsed.pipe) ||
      !ParseHandleValue(&cursor, ':', &parsed.process) ||
      !ParseHandleValue(&cursor, '\0', &parsed.event)) {
    return false;
  }
  if (parsed.pipe == parsed.process || parsed.process == parsed.event ||
      parsed.pipe == parsed.event) {
    return false;
  }
  *values = parsed;
  return true;
}

// Process id 4660 gives "00001234", then eight zeros, then the tick count in 16 digits. A failed
// append leaves the token empty, not partly filled.
bool FormatServiceSessionToken(uint32_t process_id, uint64_t tick_count,
                               BoundedText<char, kSessionTokenLength + 1>* token) {
  token->Clear();
  // 24 hex digits hold any 64-bit count: the top 8 are always zero.
  if (token->AppendHex(process_id, 8) && token->AppendHex(0, 8) &&
      token->AppendHex(tick_count, 16)) {
    return true;
  }
  token->Clear();
  return false;
}

}  // namespace quor
