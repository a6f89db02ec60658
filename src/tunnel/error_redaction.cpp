#include "tunnel/error_redaction.h"

#include <cstring>

namespace quor {
namespace {

// The first string value at or after `at` (its bytes between the quotes); false at the end.
bool NextStringValue(const char* json, std::size_t* at, const char** value, std::size_t* length) {
  for (std::size_t i = *at; json[i] != 0; ++i) {
    if (json[i] != '"') continue;
    std::size_t start = i + 1;
    std::size_t end = start;
    while (json[end] != 0 && json[end] != '"') end += json[end] == '\\' && json[end + 1] ? 2 : 1;
    if (json[end] == 0) return false;
    std::size_t after = end + 1;
    while (json[after] == ' ' || json[after] == '\t' || json[after] == '\r' ||
           json[after] == '\n') {
      ++after;
    }
    i = end;
    if (json[after] == ':') continue;  // a key
    *value = json + start;
    *length = end - start;
    *at = end + 1;
    return true;
  }
  return false;
}

// The length of the longest value of at least the minimum that starts at `at`: whole, or cut
// off by the end of the text (the core's text may have been cut short), but then still at least
// the minimum long. 0 when none does.
std::size_t ValueAt(const char* configuration, const char* text, std::size_t at) {
  std::size_t longest = 0;
  std::size_t from = 0;
  const char* value = nullptr;
  std::size_t length = 0;
  while (NextStringValue(configuration, &from, &value, &length)) {
    if (length < kRedactedValueMinBytes) continue;
    std::size_t same = 0;
    while (same < length && text[at + same] != 0 && text[at + same] == value[same]) ++same;
    bool whole = same == length;
    bool cut_by_end = text[at + same] == 0 && same >= kRedactedValueMinBytes;
    if ((whole || cut_by_end) && same > longest) longest = same;
  }
  return longest;
}

}  // namespace

// Built into a second buffer from the original text, so that a value is judged against the
// text as the core wrote it. No copy of a value is made anywhere else.
void RedactConfigurationValues(const char* configuration, char* text, std::size_t capacity) {
  if (configuration == nullptr || capacity == 0 || capacity > kMaxRedactedText) return;
  char out[kMaxRedactedText];
  std::size_t o = 0;
  for (std::size_t i = 0; text[i] != 0 && o + 1 < capacity;) {
    std::size_t value = ValueAt(configuration, text, i);
    if (value == 0) {
      out[o++] = text[i++];
      continue;
    }
    for (const char* m = kRedactedMark; *m != 0 && o + 1 < capacity; ++m) out[o++] = *m;
    i += value;
  }
  std::memcpy(text, out, o);
  text[o] = 0;
}

}  // namespace quor
