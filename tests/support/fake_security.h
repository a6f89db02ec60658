// The fake's accounts, groups and security descriptors, and builders for SIDs and ACLs in
// their binary layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "os/security.h"
#include "os/types.h"

namespace quor::fake {

// "S-1-5-32-544" as SID bytes. Throws on text that is not a SID.
std::string Sid(const std::string& text);

inline constexpr char kAdministrators[] = "S-1-5-32-544";
inline constexpr char kLocalSystem[] = "S-1-5-18";
inline constexpr char kUsers[] = "S-1-5-32-545";
inline constexpr char kEveryone[] = "S-1-1-0";
inline constexpr char kAuthenticatedUsers[] = "S-1-5-11";
inline constexpr char kCreatorOwner[] = "S-1-3-0";
inline constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

inline constexpr uint32_t kFullControl = 0x1F01FF;
inline constexpr uint32_t kModify = 0x1301BF;
inline constexpr uint32_t kReadAndExecute = 0x1200A9;

// One ACE: header (type, flags, size), mask, then `sid`. `size` 0 means the natural size.
std::string Ace(uint8_t type, uint8_t flags, uint32_t mask, const std::string& sid,
                uint16_t size = 0);
std::string Allow(const std::string& sid_text, uint32_t mask, uint8_t flags = 0);
std::string Deny(const std::string& sid_text, uint32_t mask, uint8_t flags = 0);
// An object ACE: after the mask its flags word, `guids` 16-byte GUIDs, then `sid`. `size` 0
// means the natural size.
std::string ObjectAce(uint8_t type, uint8_t flags, uint32_t mask, uint32_t object_flags, int guids,
                      const std::string& sid, uint16_t size = 0);

// An ACL header (revision 2, AclSize = 8 + the ACEs' bytes, AceCount = their number) and the
// ACEs. `count` overrides AceCount when not negative.
std::string Acl(const std::vector<std::string>& aces, int count = -1);

// Accounts as LookupAccountSidW reports them. By default the well-known ones above (and the
// Administrators group named "Administrators") exist.
void AddAccount(const std::string& sid, const std::u16string& domain, const std::u16string& name,
                uint32_t sid_type);
void RemoveAccount(const std::string& sid);

// Local group membership as NetUserGetLocalGroups sees it: `member` ("DOMAIN\name" of a user,
// or the name of a group) belongs to `group` directly. Indirect membership follows the chain.
void AddMembership(const std::u16string& member, const std::u16string& group);

// Every flags value NetUserGetLocalGroups was called with, in order.
const std::vector<uint32_t>& LocalGroupQueryFlags();
int LiveSecurityDescriptors();

// The owner, DACL and SDDL of a live descriptor made by ConvertSddlToSecurityDescriptor; false
// for any other pointer.
bool DescriptorSecurity(const void* descriptor, std::string* owner, std::string* dacl,
                        std::u16string* sddl);

// For the fake file tree: a live descriptor holding a node's owner and DACL, and the pointers
// into it that GetNamedSecurityInfoW hands out.
void* NewFileDescriptor(const std::optional<std::string>& owner,
                        const std::optional<std::string>& dacl);
void DescribeDescriptor(void* descriptor, os::FileSecurity* security);

// The owner and DACL bytes the fake's SDDL reader makes of `sddl` (an empty text: an empty
// DACL); false for SDDL it does not understand.
bool ParseSddlForFake(const std::u16string& sddl, std::string* owner, std::string* dacl);

// The DACL GetSecurityInfo reports for a kernel object handle of the fake (a pipe, say), as SDDL.
void SetHandleSddl(os::Handle object, const std::u16string& sddl);

}  // namespace quor::fake
