// Accounts, local groups, descriptors and SDDL of the fake. Descriptors live in the handle
// table, so one the logic never frees shows up as a leak like any handle.
#include "support/fake_security.h"

#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "os/object_security.h"
#include "os/security.h"
#include "support/fake_files.h"
#include "support/fake_os.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// The SID is the key in SecurityState::accounts. VisitUserLocalGroups recognises only entries of
// type kSidTypeUser.
struct Account {
  std::u16string domain;
  std::u16string name;
  uint32_t type;
};

// The two flags keep an absent part apart from an empty one. For a DACL this matters: on Windows
// no DACL grants everyone access, and a DACL without entries grants none.
struct Descriptor : Object {
  const char* Kind() const override { return "LocalAlloc security descriptor"; }
  std::string owner;
  std::string dacl;
  bool has_owner = false;
  bool has_dacl = false;
  std::u16string sddl;
};

// Accounts are keyed by binary SID, not by its text form.
struct SecurityState {
  std::map<std::string, Account> accounts;
  std::map<std::u16string, std::vector<std::u16string>> member_of;  // folded member -> groups
  // Callers hold bare pointers, so this maps each live pointer to the handle that keeps its block
  // alive.
  std::map<const void*, os::Handle> descriptors;
  std::vector<uint32_t> group_query_flags;
  std::map<std::uintptr_t, std::u16string> handle_sddl;
};

SecurityState& St() {
  static SecurityState state;
  return state;
}

// A reset does not leave the state empty: it puts the built-in accounts back. They exist only once
// a reset has run.
void ResetSecurity() {
  St() = SecurityState{};
  AddAccount(Sid(kAdministrators), u"BUILTIN", u"Administrators", os::kSidTypeAlias);
  AddAccount(Sid(kUsers), u"BUILTIN", u"Users", os::kSidTypeAlias);
  AddAccount(Sid(kLocalSystem), u"NT AUTHORITY", u"SYSTEM", os::kSidTypeWellKnownGroup);
  AddAccount(Sid(kAuthenticatedUsers), u"NT AUTHORITY", u"Authenticated Users",
             os::kSidTypeWellKnownGroup);
  AddAccount(Sid(kEveryone), u"", u"Everyone", os::kSidTypeWellKnownGroup);
  AddAccount(Sid(kCreatorOwner), u"", u"CREATOR OWNER", os::kSidTypeWellKnownGroup);
  AddAccount(Sid(kTrustedInstaller), u"NT SERVICE", u"TrustedInstaller",
             os::kSidTypeWellKnownGroup);
}
const bool registered = (RegisterReset(ResetSecurity), true);

// Low byte first: 0x1234 is written as 34 12.
void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xFF));
  out->push_back(static_cast<char>((value >> 8) & 0xFF));
}
void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xFFFF);
  Put16(out, value >> 16);
}

// The size field counts the 4-byte header, the 4-byte mask and the body, so a 12-byte SID gives
// 20. A nonzero size is written instead, which lets a test build an ACE whose size field disagrees
// with its content.
std::string AceWithBody(uint8_t type, uint8_t flags, uint32_t mask, const std::string& body,
                        uint16_t size) {
  std::string ace;
  ace.push_back(static_cast<char>(type));
  ace.push_back(static_cast<char>(flags));
  Put16(&ace, size != 0 ? size : static_cast<uint16_t>(8 + body.size()));
  Put32(&ace, mask);
  return ace + body;
}

// SDDL as the fake understands it: an owner, a DACL with optional P, and allow or deny ACEs
// for a few well-known aliases or literal SIDs, with OI/CI/IO flags and FA/GA/GR/GX or hex
// rights.
std::string SddlSid(const std::u16string& text) {
  static const std::map<std::u16string, const char*> aliases = {
      {u"SY", kLocalSystem},        {u"BA", kAdministrators}, {u"BU", kUsers},   {u"WD", kEveryone},
      {u"AU", kAuthenticatedUsers}, {u"CO", kCreatorOwner},   {u"IU", "S-1-5-4"}};
  // Text that is no alias has to be a literal SID; otherwise Sid throws and ParseSddl returns
  // false.
  auto found = aliases.find(text);
  if (found != aliases.end()) return Sid(found->second);
  return Sid(std::string(text.begin(), text.end()));
}

// FA, GA, GR, GX and hex count only as the whole text; anything else is read as letter pairs. WD
// is the 0x40000 right here, whereas SddlSid reads it as Everyone.
uint32_t SddlRights(const std::u16string& text) {
  if (text == u"FA") return kFullControl;
  if (text == u"GA") return 0x10000000;
  if (text == u"GR") return 0x80000000;
  if (text == u"GX") return 0x20000000;
  if (text.rfind(u"0x", 0) == 0) return std::stoul(std::string(text.begin(), text.end()), 0, 16);
  // Object-specific and standard rights, two letters each (as service DACLs are written).
  static const std::map<std::u16string, uint32_t> letters = {
      {u"CC", 0x1},     {u"DC", 0x2},     {u"LC", 0x4},    {u"SW", 0x8},   {u"RP", 0x10},
      {u"WP", 0x20},    {u"DT", 0x40},    {u"LO", 0x80},   {u"CR", 0x100}, {u"SD", 0x10000},
      {u"RC", 0x20000}, {u"WD", 0x40000}, {u"WO", 0x80000}};
  if (text.empty() || text.size() % 2 != 0) throw std::invalid_argument("rights");
  // The pairs are combined by OR: CCLCRC gives 0x1, 0x4 and 0x20000, together 0x20005.
  uint32_t mask = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    auto found = letters.find(text.substr(i, 2));
    if (found == letters.end()) throw std::invalid_argument("rights");
    mask |= found->second;
  }
  return mask;
}

// OICI gives 0x3 and empty text gives 0. With an odd length the last single character matches no
// flag and throws.
uint8_t SddlFlags(const std::u16string& text) {
  uint8_t flags = 0;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::u16string flag = text.substr(i, 2);
    if (flag == u"OI")
      flags |= 0x1;
    else if (flag == u"CI")
      flags |= 0x2;
    else if (flag == u"IO")
      flags |= 0x8;
    else
      throw std::invalid_argument("flags");
  }
  return flags;
}

// Returns false for text outside the supported subset. The owner may already have been written by
// then, while the DACL is set only after all ACEs have parsed.
bool ParseSddl(const std::u16string& sddl, std::string* owner, std::string* dacl) {
  try {
    std::size_t d = sddl.find(u"D:");
    if (d == std::u16string::npos) return false;
    if (d != 0 && sddl.rfind(u"O:", 0) != 0) return false;
    owner->clear();  // no owner part: the descriptor has none
    // The owner lies between the two markers: in O:BAD:P the D: is found at 4, so two characters
    // from position 2 give BA.
    if (d != 0) *owner = SddlSid(sddl.substr(2, d - 2));
    std::size_t at = d + 2;
    // The P is accepted and dropped; the resulting DACL bytes do not show it.
    if (at < sddl.size() && sddl[at] == u'P') ++at;
    std::vector<std::string> aces;
    // One parenthesised ACE per pass. If nothing follows D:, the loop does not run and the result
    // is a DACL without entries.
    while (at < sddl.size()) {
      if (sddl[at] != u'(') return false;
      std::size_t close = sddl.find(u')', at);
      if (close == std::u16string::npos) return false;
      std::vector<std::u16string> fields;
      std::u16string body = sddl.substr(at + 1, close - at - 1);
      std::size_t start = 0;
      // Empty fields are kept, since position gives the meaning: A;;FA;;;SY splits into A, empty,
      // FA, empty, empty, SY.
      for (std::size_t semi; (semi = body.find(u';', start)) != std::u16string::npos;
           start = semi + 1) {
        fields.push_back(body.substr(start, semi - start));
      }
      // The last field has no semicolon after it, so the loop leaves it over.
      fields.push_back(body.substr(start));
      // Exactly six fields are needed. The fourth and fifth are not examined.
      if (fields.size() != 6 || (fields[0] != u"A" && fields[0] != u"D")) return false;
      uint8_t type = fields[0] == u"A" ? 0 : 1;
      aces.push_back(Ace(type, SddlFlags(fields[1]), SddlRights(fields[2]), SddlSid(fields[5])));
      at = close + 1;
    }
    *dacl = Acl(aces);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// The handle keeps the block alive once the caller's shared pointer is gone. The returned pointer
// is also the key that FreeSecurityDescriptor looks up.
void* NewDescriptor(std::shared_ptr<Descriptor> descriptor) {
  const void* key = descriptor.get();
  St().descriptors[key] = AddHandle(descriptor);
  return descriptor.get();
}

}  // namespace

// Builds the binary form. S-1-5-32-544 gives parts 5, 32 and 544: revision 01, count 02, authority
// 00 00 00 00 00 05, then 20 00 00 00 and 20 02 00 00, 16 bytes in all.
std::string Sid(const std::string& text) {
  if (text.rfind("S-1-", 0) != 0) throw std::invalid_argument("not a SID: " + text);
  std::vector<uint64_t> parts;
  std::size_t at = 4;
  // The bound includes the end of the text, so a trailing dash yields an empty part, which stoull
  // rejects by throwing.
  while (at <= text.size()) {
    std::size_t dash = text.find('-', at);
    if (dash == std::string::npos) dash = text.size();
    parts.push_back(std::stoull(text.substr(at, dash - at)));
    at = dash + 1;
  }
  // One authority and up to 15 subauthorities, the most a SID can hold.
  if (parts.empty() || parts.size() > 16) throw std::invalid_argument("not a SID: " + text);
  std::string sid;
  sid.push_back(1);
  sid.push_back(static_cast<char>(parts.size() - 1));
  // The authority is written high byte first, unlike the subauthorities.
  for (int shift = 40; shift >= 0; shift -= 8) {
    sid.push_back(static_cast<char>((parts[0] >> shift) & 0xFF));
  }
  for (std::size_t i = 1; i < parts.size(); ++i) Put32(&sid, static_cast<uint32_t>(parts[i]));
  return sid;
}

std::string Ace(uint8_t type, uint8_t flags, uint32_t mask, const std::string& sid, uint16_t size) {
  return AceWithBody(type, flags, mask, sid, size);
}

std::string Allow(const std::string& sid_text, uint32_t mask, uint8_t flags) {
  return Ace(0, flags, mask, Sid(sid_text));
}

std::string Deny(const std::string& sid_text, uint32_t mask, uint8_t flags) {
  return Ace(1, flags, mask, Sid(sid_text));
}

// The flags and the number of GUIDs are independent, so a test can make them disagree. With two
// GUIDs and a 12-byte SID the body is 4 + 32 + 12 = 48 bytes and the ACE 56.
std::string ObjectAce(uint8_t type, uint8_t flags, uint32_t mask, uint32_t object_flags, int guids,
                      const std::string& sid, uint16_t size) {
  std::string body;
  Put32(&body, object_flags);
  // Each GUID repeats one byte, 0x40 for the first and 0x41 for the second, so the two can be told
  // apart.
  for (int i = 0; i < guids; ++i) body += std::string(16, static_cast<char>(0x40 + i));
  return AceWithBody(type, flags, mask, body + sid, size);
}

// A count of zero or more is written as given, even if it differs from the number of ACEs; a
// negative one means the real number.
std::string Acl(const std::vector<std::string>& aces, int count) {
  std::string body;
  for (const std::string& ace : aces) body += ace;
  std::string acl;
  acl.push_back(2);  // ACL_REVISION
  acl.push_back(0);
  // The size includes the 8-byte header: two ACEs of 20 bytes give 48.
  Put16(&acl, static_cast<uint32_t>(8 + body.size()));
  Put16(&acl, static_cast<uint32_t>(count >= 0 ? count : static_cast<int>(aces.size())));
  Put16(&acl, 0);
  return acl + body;
}

void AddAccount(const std::string& sid, const std::u16string& domain, const std::u16string& name,
                uint32_t sid_type) {
  St().accounts[sid] = Account{domain, name, sid_type};
}

void RemoveAccount(const std::string& sid) {
  St().accounts.erase(sid);
}

void AddMembership(const std::u16string& member, const std::u16string& group) {
  // The member is folded because it is looked up by key; the group keeps its spelling, which is
  // what visitors receive. A group can be a member too, under the same name.
  St().member_of[FoldCase(member)].push_back(group);
}

const std::vector<uint32_t>& LocalGroupQueryFlags() {
  return St().group_query_flags;
}

int LiveSecurityDescriptors() {
  return static_cast<int>(St().descriptors.size());
}

bool DescriptorSecurity(const void* descriptor, std::string* owner, std::string* dacl,
                        std::u16string* sddl) {
  // The pointer is only compared until it is found in the map, so a stale one yields false and
  // leaves the outputs alone.
  auto found = St().descriptors.find(descriptor);
  if (found == St().descriptors.end()) return false;
  auto block = LookupAs<Descriptor>(found->second);
  if (!block) return false;
  *owner = block->owner;
  *dacl = block->dacl;
  *sddl = block->sddl;
  return true;
}

// Used by the file tree: a descriptor holding a node's owner and DACL.
void* NewFileDescriptor(const std::optional<std::string>& owner,
                        const std::optional<std::string>& dacl) {
  auto block = std::make_shared<Descriptor>();
  // An absent part and an empty string must stay distinct, so the flags come from the optionals,
  // not from the bytes.
  block->has_owner = owner.has_value();
  block->has_dacl = dacl.has_value();
  if (owner) block->owner = *owner;
  if (dacl) block->dacl = *dacl;
  return NewDescriptor(block);
}

// The owner and DACL pointers into a descriptor from NewFileDescriptor.
void DescribeDescriptor(void* descriptor, os::FileSecurity* security) {
  // The cast is unchecked: the pointer must come from NewDescriptor and still be live.
  auto* block = static_cast<Descriptor*>(descriptor);
  security->descriptor = descriptor;
  if (block->has_owner) {
    // The pointers lead into the block, so they end with the descriptor. Byte 1 of a SID is its
    // subauthority count: 2 gives 8 + 4 * 2 = 16 bytes.
    security->owner = reinterpret_cast<const uint8_t*>(block->owner.data());
    security->owner_size =
        block->owner.size() >= 2 ? 8 + 4 * std::size_t{static_cast<uint8_t>(block->owner[1])} : 0;
    // As GetLengthSid computes it; the fake never hands out more than it holds.
    if (security->owner_size > block->owner.size()) security->owner_size = block->owner.size();
  }
  if (block->has_dacl) {
    security->dacl = reinterpret_cast<const uint8_t*>(block->dacl.data());
    security->dacl_size = block->dacl.size();
  }
}

bool ParseSddlForFake(const std::u16string& sddl, std::string* owner, std::string* dacl) {
  // Empty text is read as D:, a DACL that is present but has no entries.
  return ParseSddl(sddl.empty() ? u"D:" : sddl, owner, dacl);
}

void SetHandleSddl(os::Handle object, const std::u16string& sddl) {
  St().handle_sddl[static_cast<std::uintptr_t>(object)] = sddl;
}

}  // namespace quor::fake

namespace quor::os {

using fake::St;

void* ConvertSddlToSecurityDescriptor(const char16_t* sddl) {
  if (fake::ShouldFail("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return nullptr;
  auto block = std::make_shared<fake::Descriptor>();
  // The text is kept as written, so DescriptorSecurity can hand it back unchanged.
  block->sddl = sddl;
  if (!fake::ParseSddl(block->sddl, &block->owner, &block->dacl)) {
    SetLastError(1336);  // ERROR_INVALID_ACL
    return nullptr;
  }
  // ParseSddl leaves the owner empty when the text has no O: part.
  block->has_owner = !block->owner.empty();
  block->has_dacl = true;
  return fake::NewDescriptor(block);
}

void FreeSecurityDescriptor(void* descriptor) {
  if (descriptor == nullptr) return;
  auto found = St().descriptors.find(descriptor);
  // A second free of the same pointer lands here too, because the first one removed its entry.
  if (found == St().descriptors.end()) {
    fake::ReportProblem("LocalFree of a descriptor that is not live");
    return;
  }
  // Copied out first, because erasing the entry invalidates the iterator.
  os::Handle handle = found->second;
  St().descriptors.erase(found);
  CloseHandle(handle);
}

bool LookupAccountBySid(const uint8_t* sid, char16_t* name, uint32_t name_capacity,
                        char16_t* domain, uint32_t domain_capacity, uint32_t* sid_type) {
  *sid_type = 0;
  if (fake::ShouldFail("LookupAccountSidW")) return false;
  // The length comes from the SID's own count byte, so the caller must pass a well-formed SID. The
  // lookup then needs every byte to match.
  std::size_t length = 8 + 4 * std::size_t{sid[1]};
  auto found = St().accounts.find(std::string(reinterpret_cast<const char*>(sid), length));
  if (found == St().accounts.end()) {
    SetLastError(1332);  // ERROR_NONE_MAPPED
    return false;
  }
  const fake::Account& account = found->second;
  // Both capacities, terminators included, are checked before either buffer is written, so a
  // failure leaves no half result.
  if (account.name.size() + 1 > name_capacity || account.domain.size() + 1 > domain_capacity) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(name, account.name.c_str(), (account.name.size() + 1) * sizeof(char16_t));
  std::memcpy(domain, account.domain.c_str(), (account.domain.size() + 1) * sizeof(char16_t));
  *sid_type = account.type;
  return true;
}

uint32_t VisitUserLocalGroups(const char16_t* account, uint32_t flags, GroupVisitor visit,
                              void* context) {
  // Recorded before the failure check, so a query that is made to fail still shows its flags.
  St().group_query_flags.push_back(flags);
  if (fake::ShouldFail("NetUserGetLocalGroups")) return LastError();
  std::u16string wanted = fake::FoldCase(account);
  bool known = false;
  // Accounts are keyed by SID, so finding one by name means comparing domain\name, case folded,
  // across the table.
  for (auto& [sid, entry] : St().accounts) {
    if (entry.type == kSidTypeUser && fake::FoldCase(entry.domain + u"\\" + entry.name) == wanted) {
      known = true;
    }
  }
  if (!known) return 2221;  // NERR_UserNotFound
  // Breadth first from the account: its direct groups, then (indirect) theirs.
  std::vector<std::u16string> groups;
  std::set<std::u16string> seen;
  std::deque<std::u16string> pending = {wanted};
  while (!pending.empty()) {
    std::u16string member = pending.front();
    pending.pop_front();
    auto found = St().member_of.find(member);
    if (found == St().member_of.end()) continue;
    for (const std::u16string& group : found->second) {
      // Each group is taken once. This drops duplicates and also ends the walk when groups contain
      // each other.
      if (!seen.insert(fake::FoldCase(group)).second) continue;
      groups.push_back(group);
      // Folded again, since member_of has folded keys. Without the flag only the direct groups are
      // listed.
      if ((flags & kLgIncludeIndirect) != 0) pending.push_back(fake::FoldCase(group));
    }
  }
  for (const std::u16string& group : groups) {
    // Here true from the visitor stops the walk, the reverse of ListProcesses; the result is still
    // success.
    if (visit(group.c_str(), context)) break;
  }
  return 0;
}

// Takes explicit lengths, so the texts need no terminator. Different lengths fail before any
// character is read.
bool EqualIgnoringCase(const char16_t* a, std::size_t a_length, const char16_t* b,
                       std::size_t b_length) {
  if (a_length != b_length) return false;
  for (std::size_t i = 0; i < a_length; ++i) {
    if (fake::FoldCase(a[i]) != fake::FoldCase(b[i])) return false;
  }
  return true;
}

uint32_t GetHandleDacl(Handle object, FileSecurity* security) {
  *security = FileSecurity{};
  if (fake::ShouldFail("GetSecurityInfo")) return LastError();
  if (!fake::Lookup(object)) return kErrorInvalidHandle;
  // A handle without recorded SDDL gets the empty text, and so a DACL without entries.
  auto found = St().handle_sddl.find(static_cast<std::uintptr_t>(object));
  std::string owner, dacl;
  if (!fake::ParseSddlForFake(found == St().handle_sddl.end() ? u"" : found->second, &owner,
                              &dacl)) {
    return 1336;
  }
  // Each call makes a new descriptor without an owner. The caller has to pass security->descriptor
  // to FreeSecurityDescriptor, or it remains in the handle table.
  fake::DescribeDescriptor(fake::NewFileDescriptor(std::nullopt, dacl), security);
  return kErrorSuccess;
}

// Creates nothing, unlike GetHandleDacl: the result points into the caller's descriptor and holds
// only until that is freed.
bool DescribeSecurityDescriptor(void* descriptor, FileSecurity* security) {
  *security = FileSecurity{};
  if (fake::ShouldFail("GetSecurityDescriptorDacl")) return false;
  if (St().descriptors.find(descriptor) == St().descriptors.end()) {
    fake::ReportProblem("GetSecurityDescriptorDacl of a descriptor that is not live");
    return false;
  }
  fake::DescribeDescriptor(descriptor, security);
  return true;
}

}  // namespace quor::os
