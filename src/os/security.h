// Security descriptors, SIDs and accounts as the trust rule uses them. SIDs and ACLs are handed
// out as raw bytes in the published layouts; the logic parses them itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::os {

// A file's owner and DACL, pointing into one descriptor that the caller releases with
// FreeSecurityDescriptor (LocalFree).
struct FileSecurity {
  void* descriptor = nullptr;
  const uint8_t* owner = nullptr;  // nullptr: the descriptor has no owner
  std::size_t owner_size = 0;      // 8 + 4 * the SID's sub-authority count
  const uint8_t* dacl = nullptr;   // nullptr: no DACL (a NULL DACL grants everyone everything)
  std::size_t dacl_size = 0;       // the ACL header's AclSize
};

// GetNamedSecurityInfoW(SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION):
// the Win32 status (0 on success).
uint32_t GetFileOwnerAndDacl(const char16_t* path, FileSecurity* security);

// ConvertStringSecurityDescriptorToSecurityDescriptorW, SDDL revision 1: nullptr on failure.
void* ConvertSddlToSecurityDescriptor(const char16_t* sddl);

// LocalFree of a descriptor from either call above. nullptr is ignored.
void FreeSecurityDescriptor(void* descriptor);

// SID_NAME_USE values the logic names.
inline constexpr uint32_t kSidTypeUser = 1;
inline constexpr uint32_t kSidTypeGroup = 2;
inline constexpr uint32_t kSidTypeAlias = 4;
inline constexpr uint32_t kSidTypeWellKnownGroup = 5;

// LookupAccountSidW on the local computer. `name` and `domain` hold `capacity` units each.
bool LookupAccountBySid(const uint8_t* sid, char16_t* name, uint32_t name_capacity,
                        char16_t* domain, uint32_t domain_capacity, uint32_t* sid_type);

inline constexpr uint32_t kLgIncludeIndirect = 1;

// NetUserGetLocalGroups on the local computer, information level 0, MAX_PREFERRED_LENGTH:
// calls `visit` with each group name in the order returned until it answers true, then frees
// the buffer with NetApiBufferFree. Returns the NET_API_STATUS (0 on success).
using GroupVisitor = bool (*)(const char16_t* group, void* context);
uint32_t VisitUserLocalGroups(const char16_t* account, uint32_t flags, GroupVisitor visit,
                              void* context);

// CompareStringOrdinal with bIgnoreCase: the file system's and the account database's notion
// of letter case, not only ASCII.
bool EqualIgnoringCase(const char16_t* a, std::size_t a_length, const char16_t* b,
                       std::size_t b_length);

}  // namespace quor::os
