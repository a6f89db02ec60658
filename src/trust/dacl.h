// The DACL half of the trust rule, over the ACL's raw bytes in the published layouts: an ACL
// header (revision, Sbz1, 16-bit AclSize, 16-bit AceCount, Sbz2) followed by ACEs, each an
// ACE_HEADER (type, flags, 16-bit AceSize), a 32-bit access mask and, for object ACEs, a 32-bit
// flags word and up to two GUIDs before the SID. Pure code: whether a SID is trusted is asked
// of the caller, so the walk itself can be tested and fuzzed anywhere.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trust/sid.h"

namespace quor {

// Which rights count as dangerous.
enum class TrustMode {
  Object = 0,     // the file or folder itself
  Ancestor = 1,   // an existing folder above the object, other than a drive root
  DriveRoot = 2,  // a drive root, when it is an ancestor
};

inline constexpr uint32_t kObjectDangerousRights = 0x520D0146;
inline constexpr uint32_t kAncestorDangerousRights = 0x120D0040;
inline constexpr uint32_t kDriveRootDangerousRights = 0x120C0040;

// A value outside the enumeration gets the strictest set, never a weaker one.
constexpr uint32_t DangerousRights(TrustMode mode) {
  switch (mode) {
    case TrustMode::Ancestor:
      return kAncestorDangerousRights;
    case TrustMode::DriveRoot:
      return kDriveRootDangerousRights;
    case TrustMode::Object:
      break;
  }
  return kObjectDangerousRights;
}

// The dangerous rights by name, for explanations.
struct AccessRightName {
  uint32_t bit;
  const char* name;
};
inline constexpr AccessRightName kDangerousRightNames[] = {
    {0x2, "FILE_WRITE_DATA"},    {0x4, "FILE_APPEND_DATA"},
    {0x40, "FILE_DELETE_CHILD"}, {0x100, "FILE_WRITE_ATTRIBUTES"},
    {0x10000, "DELETE"},         {0x40000, "WRITE_DAC"},
    {0x80000, "WRITE_OWNER"},    {0x2000000, "MAXIMUM_ALLOWED"},
    {0x10000000, "GENERIC_ALL"}, {0x40000000, "GENERIC_WRITE"},
};
// The rights to read that no dangerous set holds, which the trail's rule also counts
// (trust/trail_files.h).
inline constexpr AccessRightName kReadRightNames[] = {
    {0x1, "FILE_READ_DATA"},
    {0x80000000, "GENERIC_READ"},
};

// ACE types and flags the walk names.
inline constexpr uint8_t kAccessAllowedAceType = 0;
inline constexpr uint8_t kAccessDeniedAceType = 1;
inline constexpr uint8_t kAccessAllowedObjectAceType = 5;
inline constexpr uint8_t kAccessDeniedObjectAceType = 6;
inline constexpr uint8_t kAccessAllowedCallbackAceType = 9;
inline constexpr uint8_t kAccessDeniedCallbackAceType = 10;
inline constexpr uint8_t kAccessAllowedCallbackObjectAceType = 11;
inline constexpr uint8_t kAccessDeniedCallbackObjectAceType = 12;
inline constexpr uint8_t kInheritOnlyAce = 0x08;
inline constexpr uint32_t kAceObjectTypePresent = 0x1;
inline constexpr uint32_t kAceInheritedObjectTypePresent = 0x2;

enum class DaclFault {
  None,
  BadHeader,           // no room for the header, AclSize beyond the bytes, or a bad revision
  BadAce,              // GetAce would fail: the ACE does not fit in AclSize
  ShortObjectAce,      // an object ACE too short for its flags word
  UnexpectedAceType,   // a dangerous ACE of a type that is neither allow nor deny
  SidOutsideAce,       // the SID is invalid or runs past the ACE
  UntrustedPrincipal,  // the ACE grants a dangerous right to an untrusted SID
};

// Where the walk stopped. `sid` points into the walked bytes.
struct DaclFinding {
  DaclFault fault = DaclFault::None;
  uint32_t aceIndex = 0;
  uint8_t aceType = 0;
  uint8_t aceFlags = 0;
  uint32_t aceMask = 0;
  SidBytes sid;
};

using PrincipalCheck = bool (*)(SidBytes sid, void* context);

// Every ACE that could grant a right of `mode`'s dangerous set grants it only to principals
// that `is_trusted` accepts. Deny ACEs, inherit-only ACEs, ACEs without a dangerous bit and the
// CREATOR OWNER, CREATOR GROUP and OWNER RIGHTS placeholders are passed over before any SID is
// judged. `finding` (optional) says where it failed.
bool DaclAllowsChangeOnlyToTrusted(const uint8_t* acl, std::size_t size, TrustMode mode,
                                   PrincipalCheck is_trusted, void* context,
                                   DaclFinding* finding = nullptr);

// The same walk with the dangerous set given as a mask, for objects other than files and
// folders (a service, a pipe) whose rights have other meanings.
bool DaclGrantsOnlyToTrusted(const uint8_t* acl, std::size_t size, uint32_t dangerous,
                             PrincipalCheck is_trusted, void* context,
                             DaclFinding* finding = nullptr);

}  // namespace quor
