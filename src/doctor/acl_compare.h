// Comparing a DACL read from a live object with the one its creator's SDDL describes: ACE by
// ACE, after the object type's generic rights are mapped to its specific ones (the system
// stores a pipe's GA as FILE_ALL_ACCESS).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::doctor {

struct GenericMapping {
  uint32_t read, write, execute, all;
};
inline constexpr GenericMapping kFileGenericMapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
inline constexpr GenericMapping kServiceGenericMapping{0x2008D, 0x20002, 0x20170, 0xF01FF};

struct AceEntry {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t mask = 0;  // generic rights mapped
  std::string sid;    // its bytes
};

// False when the ACL is malformed or holds an ACE type other than plain allow or deny.
bool ReadAces(const uint8_t* acl, std::size_t size, const GenericMapping& mapping,
              std::vector<AceEntry>* aces);

bool SameAces(const std::vector<AceEntry>& a, const std::vector<AceEntry>& b);

// "allow S-1-5-4 (NT AUTHORITY\INTERACTIVE) 0x00000014", "deny ..."
std::string DescribeAce(const AceEntry& ace);

}  // namespace quor::doctor
