// The core's error text may quote the configuration it refused (an invalid user id, a
// password); before the worker writes that text anywhere, the configuration's values are
// replaced in it, in the form the core quotes them (decoded) and as written.
#pragma once

#include <cstddef>

namespace quor {

inline constexpr std::size_t kRedactedValueMinBytes = 8;
inline constexpr std::size_t kSecretAnywhereMinBytes = 4;
inline constexpr char kRedactedMark[] = "<redacted>";
inline constexpr std::size_t kMaxRedactedText = 1024;

// Whether an object key names a secret, so that its string values are redacted whatever their
// length. Compared without regard to ASCII letter case: the whole key is one of "id", "uuid",
// "pass", "passwd", "password", "secret", "key", "psk", "token", "auth", "seed", or it ends in
// "password", "passwd", "secret", "key", "psk" or "token" ("privateKey", "preSharedKey",
// "accessToken", "obfsPassword").
bool IsSecretKey(const char* key, std::size_t length);

// Rewrites the NUL-terminated `text` (capacity `capacity` bytes with its NUL) in place. Each
// JSON string value of `configuration` (object keys excluded) is looked for in two forms: as
// written between its quotes, and decoded as a JSON parser gives it to the core (\" \\ \/ \b \f
// \n \r \t and \uXXXX, surrogate pairs included, as UTF-8). Where one occurs it becomes
// "<redacted>", the longest value at each place whole (so a value that begins another never
// leaves the rest of the longer one). Values of at least kRedactedValueMinBytes decoded bytes,
// and values under a key that names a secret (IsSecretKey) of at least kSecretAnywhereMinBytes,
// are replaced anywhere, and also where the text ends part-way through them (the core's text
// may have been cut short) after that many of their bytes; shorter secrets wherever they stand
// alone (no letter, digit or non-ASCII byte on either side), so that a secret of a character or
// two does not eat the words around it; other short values stay. The result ends where the
// capacity does; a capacity above kMaxRedactedText is used only up to kMaxRedactedText, so the
// text is cut there, never left unredacted.
void RedactConfigurationValues(const char* configuration, char* text, std::size_t capacity);

}  // namespace quor
