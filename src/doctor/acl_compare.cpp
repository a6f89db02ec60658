/*
 * Decodes a raw ACL into entries that can be compared and printed. ReadAces checks each size
 * before relying on it, steps from entry to entry by the stated size and replaces generic rights,
 * so that SameAces can compare masks directly. Two lists are comparable only if each was read with
 * the mapping of the same object type.
 */
#include "doctor/acl_compare.h"

#include "trust/dacl.h"
#include "trust/sid.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

constexpr std::size_t kAclHeaderSize = 8;
constexpr std::size_t kAceFixedSize = 8;

// Assembling the little-endian fields byte by byte lets them sit at any alignment.
uint32_t Read16(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8;
}
uint32_t Read32(const uint8_t* p) {
  return Read16(p) | Read16(p + 2) << 16;
}

uint32_t MapGeneric(uint32_t mask, const GenericMapping& m) {
  // The top four bits are the generic rights; they are cleared and replaced by specific ones. With
  // kFileGenericMapping, 0x10000000 becomes 0x1F01FF.
  uint32_t mapped = mask & 0x0FFFFFFF;
  if (mask & 0x80000000) mapped |= m.read;
  if (mask & 0x40000000) mapped |= m.write;
  if (mask & 0x20000000) mapped |= m.execute;
  if (mask & 0x10000000) mapped |= m.all;
  return mapped;
}

}  // namespace

// On false, the list may still hold the entries read before the failure.
bool ReadAces(const uint8_t* acl, std::size_t size, const GenericMapping& mapping,
              std::vector<AceEntry>* aces) {
  aces->clear();
  if (acl == nullptr || size < kAclHeaderSize) return false;
  // The ACL's own size bounds the walk; the buffer may be longer.
  std::size_t acl_size = Read16(acl + 2);
  uint32_t count = Read16(acl + 4);
  if (acl_size < kAclHeaderSize || acl_size > size) return false;
  std::size_t offset = kAclHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (offset + kAceFixedSize > acl_size) return false;
    const uint8_t* ace = acl + offset;
    std::size_t ace_size = Read16(ace + 2);
    // A size below the fixed part would make the SID length below wrap around.
    if (ace_size < kAceFixedSize || offset + ace_size > acl_size) return false;
    if (ace[0] != kAccessAllowedAceType && ace[0] != kAccessDeniedAceType) return false;
    SidBytes sid{ace + kAceFixedSize, ace_size - kAceFixedSize};
    if (!IsValidSid(sid)) return false;
    AceEntry entry;
    entry.type = ace[0];
    entry.flags = ace[1];
    entry.mask = MapGeneric(Read32(ace + 4), mapping);
    // Only the SID's own length is kept, so spare bytes at the end of an ACE cannot make equal
    // entries differ.
    entry.sid.assign(reinterpret_cast<const char*>(sid.data), SidLength(sid));
    aces->push_back(entry);
    offset += ace_size;
  }
  return true;
}

// Order counts, since Windows evaluates ACEs in sequence: the same entries in another order are
// not equal.
bool SameAces(const std::vector<AceEntry>& a, const std::vector<AceEntry>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].type != b[i].type || a[i].flags != b[i].flags || a[i].mask != b[i].mask ||
        a[i].sid != b[i].sid) {
      return false;
    }
  }
  return true;
}

std::string DescribeAce(const AceEntry& ace) {
  return std::string(ace.type == kAccessAllowedAceType ? "allow " : "deny ") +
         DescribePrincipal(reinterpret_cast<const uint8_t*>(ace.sid.data()), ace.sid.size()) + " " +
         HexMask(ace.mask);
}

}  // namespace quor::doctor
