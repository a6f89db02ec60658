// Security identifiers read in their published binary layout: revision byte, sub-authority
// count, 6-byte big-endian identifier authority, then 32-bit little-endian sub-authorities.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bounded_text.h"

namespace quor {

inline constexpr std::size_t kSecurityMaxSidSize = 68;  // SECURITY_MAX_SID_SIZE
inline constexpr std::size_t kSidMaxSubAuthorities = 15;

// A SID somewhere in memory, with how many bytes from its start may be read.
struct SidBytes {
  const uint8_t* data = nullptr;
  std::size_t available = 0;
};

// IsValidSid over bounded bytes: revision 1, at most 15 sub-authorities, all of them readable.
bool IsValidSid(SidBytes sid);
// GetLengthSid of a valid SID.
std::size_t SidLength(SidBytes sid);
// EqualSid: both valid and byte for byte the same.
bool SidEquals(SidBytes a, SidBytes b);

// The well-known SIDs the trust rule names, as CreateWellKnownSid builds them.
inline constexpr uint8_t kAdministratorsSid[] = {1,  2, 0, 0, 0,    0, 0, 5,
                                                 32, 0, 0, 0, 0x20, 2, 0, 0};
inline constexpr uint8_t kLocalSystemSid[] = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
inline constexpr uint8_t kCreatorOwnerSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0};
inline constexpr uint8_t kCreatorGroupSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0};
inline constexpr uint8_t kOwnerRightsSid[] = {1, 1, 0, 0, 0, 0, 0, 3, 4, 0, 0, 0};

// The TrustedInstaller service. Kept as bytes so that recognising it cannot fail; a unit test
// holds the bytes to the text.
inline constexpr char kTrustedInstallerSidText[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr uint8_t kTrustedInstallerSid[] = {
    1,    6,    0,    0,    0,    0,    0,    5,    80,   0,    0,    0,    0xB5, 0x89, 0xFB, 0x38,
    0x19, 0x84, 0xC2, 0xCB, 0x5C, 0x6C, 0x23, 0x6D, 0x57, 0x00, 0x77, 0x6E, 0xC0, 0x02, 0x64, 0x87};

template <std::size_t N>
constexpr SidBytes WellKnown(const uint8_t (&sid)[N]) {
  return SidBytes{sid, N};
}

// Long enough for "S-1-" and the largest authority and fifteen sub-authorities.
using SidText = BoundedText<char, 200>;

// "S-1-<authority>-<sub>-..." as ConvertSidToStringSidW writes it (an authority of 2^32 or more
// as 0x and 12 hexadecimal digits). False, and empty, for an invalid SID.
bool FormatSid(SidBytes sid, SidText* text);

}  // namespace quor
