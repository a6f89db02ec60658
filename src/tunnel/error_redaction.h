// The core's error text may quote the configuration it refused (an invalid user id, a
// password); before the worker writes that text anywhere, every string value of the
// configuration long enough to be a secret is replaced in it.
#pragma once

#include <cstddef>

namespace quor {

inline constexpr std::size_t kRedactedValueMinBytes = 8;
inline constexpr char kRedactedMark[] = "<redacted>";
inline constexpr std::size_t kMaxRedactedText = 1024;

// Rewrites the NUL-terminated `text` (capacity `capacity` bytes with its NUL) in place: each
// occurrence of a JSON string value of `configuration` (object keys excluded) of at least
// kRedactedValueMinBytes bytes, as written between its quotes, becomes "<redacted>" (so does
// such a value cut off by the end of the text). A result that would not fit ends where the
// capacity (at most kMaxRedactedText) does.
void RedactConfigurationValues(const char* configuration, char* text, std::size_t capacity);

}  // namespace quor
