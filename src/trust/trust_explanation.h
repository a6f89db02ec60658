// Why the trust rule refused an object, in words: the text `quorctl trust-report` and
// `quor-doctor` print, built from the reason the check itself filled in, so the explanation and
// the verdict can never differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "trust/path_trust.h"

namespace quor {

// UTF-8 of NUL-terminated UTF-16 text; "(not valid UTF-16)" when it is not.
std::string Utf8Text(const char16_t* text);

// "0x" and eight hexadecimal digits.
std::string HexMask(uint32_t value);

// "S-1-5-32-545 (BUILTIN\Users)", or the SID and "unresolvable".
std::string DescribePrincipal(const uint8_t* sid, std::size_t size);

// The dangerous rights in `rights` by name, joined by '|'.
std::string DangerousRightNames(uint32_t rights);

// "trusted", "missing", "owner ... is not trusted", "ACE 2 grants ... FILE_WRITE_DATA (0x...)".
std::string ExplainTrust(const TrustReason& why, bool directory);

// IsPathTrusted; when it refuses and `refusal` is given, "<path>: <explanation>" goes there.
bool IsPathTrustedExplained(const char16_t* path, bool expect_directory, TrustMode mode,
                            std::string* refusal);

}  // namespace quor
