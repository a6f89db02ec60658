/*
 * Walks a raw access control list and accepts it when no allow entry in effect on the object hands
 * a dangerous right to a principal the caller does not trust. DaclAllowsChangeOnlyToTrusted turns
 * a trust mode into a mask and hands over to DaclGrantsOnlyToTrusted, which steps through the
 * entries with NextAce, locates the SID with FindSidOffset and asks the callback about it. An
 * entry that does not fit the list ends the walk with a fault, as does a dangerous one of unknown
 * type.
 */
#include "trust/dacl.h"

namespace quor {
namespace {

constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceHeaderAndMaskSize = 8;
constexpr std::size_t kObjectAceFlagsEnd = 12;
constexpr std::size_t kGuidSize = 16;
constexpr uint8_t kMinAclRevision = 2;  // ACL_REVISION
constexpr uint8_t kMaxAclRevision = 4;  // ACL_REVISION_DS

// ACL fields are little-endian and are put together byte by byte, so the pointer needs no
// alignment: bytes 2C 01 give 0x012C, or 300.
uint16_t Read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t Read32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

struct Ace {
  const uint8_t* data;
  std::size_t size;
  uint8_t type;
  uint8_t flags;
  uint32_t mask;
};

// GetAce as a cursor: the ACE at `*offset`, which must lie wholly inside the ACL and hold at
// least its header and mask; advances `*offset` past it.
bool NextAce(const uint8_t* acl, std::size_t acl_size, std::size_t* offset, Ace* ace) {
  // The walk starts at 8 with acl_size at least 8, and the offset is not moved past acl_size, so
  // this subtraction cannot wrap.
  if (acl_size - *offset < kAceHeaderAndMaskSize) return false;
  const uint8_t* p = acl + *offset;
  std::size_t size = Read16(p + 2);
  // The lower bound also guarantees progress: an entry of size 0 would leave the offset where it
  // is.
  if (size < kAceHeaderAndMaskSize || size > acl_size - *offset) return false;
  *ace = Ace{p, size, p[0], p[1], Read32(p + 4)};
  *offset += size;
  return true;
}

bool IsDenyType(uint8_t type) {
  return type == kAccessDeniedAceType || type == kAccessDeniedObjectAceType ||
         type == kAccessDeniedCallbackAceType || type == kAccessDeniedCallbackObjectAceType;
}

// Where the SID starts inside an allow ACE.
DaclFault FindSidOffset(const Ace& ace, std::size_t* offset) {
  switch (ace.type) {
    case kAccessAllowedAceType:
    case kAccessAllowedCallbackAceType:
      *offset = kAceHeaderAndMaskSize;
      return DaclFault::None;
    case kAccessAllowedObjectAceType:
    case kAccessAllowedCallbackObjectAceType: {
      if (ace.size < kObjectAceFlagsEnd) return DaclFault::ShortObjectAce;
      uint32_t object_flags = Read32(ace.data + kAceHeaderAndMaskSize);
      *offset = kObjectAceFlagsEnd;
      // Each GUID takes up room only when its flag is set, so the SID starts at 12, 28 or 44.
      if (object_flags & kAceObjectTypePresent) *offset += kGuidSize;
      if (object_flags & kAceInheritedObjectTypePresent) *offset += kGuidSize;
      return DaclFault::None;
    }
    default:
      return DaclFault::UnexpectedAceType;
  }
}

// These SIDs stand for the object's owner or group rather than for a fixed principal that the
// callback could judge.
bool IsOwnerPlaceholder(SidBytes sid) {
  return SidEquals(sid, WellKnown(kCreatorOwnerSid)) ||
         SidEquals(sid, WellKnown(kCreatorGroupSid)) || SidEquals(sid, WellKnown(kOwnerRightsSid));
}

bool Fail(DaclFinding* finding, DaclFault fault) {
  finding->fault = fault;
  return false;
}

}  // namespace

bool DaclAllowsChangeOnlyToTrusted(const uint8_t* acl, std::size_t size, TrustMode mode,
                                   PrincipalCheck is_trusted, void* context, DaclFinding* finding) {
  return DaclGrantsOnlyToTrusted(acl, size, DangerousRights(mode), is_trusted, context, finding);
}

bool DaclGrantsOnlyToTrusted(const uint8_t* acl, std::size_t size, uint32_t dangerous,
                             PrincipalCheck is_trusted, void* context, DaclFinding* finding) {
  // Lets the walk record its position without testing for a null finding at each step.
  DaclFinding ignored;
  DaclFinding* found = finding != nullptr ? finding : &ignored;
  *found = DaclFinding{};
  // A null list is refused, since on Windows an object with a null DACL grants everyone full
  // access. A list with zero entries grants nothing and passes.
  if (acl == nullptr || size < kAclHeaderSize) return Fail(found, DaclFault::BadHeader);
  const std::size_t acl_size = Read16(acl + 2);
  const uint16_t ace_count = Read16(acl + 4);
  if (acl[0] < kMinAclRevision || acl[0] > kMaxAclRevision || acl_size < kAclHeaderSize ||
      acl_size > size) {
    return Fail(found, DaclFault::BadHeader);
  }

  std::size_t offset = kAclHeaderSize;
  // The finding is reset for each entry, so a failure does not report a SID left over from an
  // earlier one.
  for (uint32_t index = 0; index < ace_count; ++index) {
    *found = DaclFinding{};
    found->aceIndex = index;
    Ace ace;
    if (!NextAce(acl, acl_size, &offset, &ace)) return Fail(found, DaclFault::BadAce);
    found->aceType = ace.type;
    found->aceFlags = ace.flags;
    found->aceMask = ace.mask;

    // With the Object set 0x520D0146, a read and execute mask of 0x1200A9 shares no bit and is
    // passed over, while 0x1301BF shares 0x10106 and goes on to the SID check.
    if (IsDenyType(ace.type) || (ace.flags & kInheritOnlyAce) != 0 || (ace.mask & dangerous) == 0) {
      continue;
    }
    std::size_t sid_offset = 0;
    DaclFault fault = FindSidOffset(ace, &sid_offset);
    if (fault != DaclFault::None) return Fail(found, fault);
    // A SID has 8 bytes before its sub-authorities. This test also keeps the subtraction below
    // from wrapping.
    if (sid_offset + 8 > ace.size) return Fail(found, DaclFault::SidOutsideAce);
    SidBytes sid{ace.data + sid_offset, ace.size - sid_offset};
    if (!IsValidSid(sid)) return Fail(found, DaclFault::SidOutsideAce);
    found->sid = sid;
    if (IsOwnerPlaceholder(sid)) continue;
    if (!is_trusted(sid, context)) return Fail(found, DaclFault::UntrustedPrincipal);
  }
  *found = DaclFinding{};
  return true;
}

}  // namespace quor
