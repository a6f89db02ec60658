#include "os/security.h"
#include "os/win32.h"

#include <aclapi.h>
#include <sddl.h>

namespace quor::os {

uint32_t GetFileOwnerAndDacl(const char16_t* path, FileSecurity* security) {
  *security = FileSecurity{};
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = ::GetNamedSecurityInfoW(Wide(path), SE_FILE_OBJECT,
                                         OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                         &owner, nullptr, &dacl, nullptr, &descriptor);
  // The record is still cleared at this point, so the caller has nothing to release after a
  // failure.
  if (status != ERROR_SUCCESS) return status;
  security->descriptor = descriptor;
  if (owner != nullptr) {
    // As GetLengthSid computes it; the logic validates the SID itself.
    security->owner = static_cast<const uint8_t*>(owner);
    // Byte 1 of a SID is its sub-authority count, and each sub-authority takes 4 bytes after the 8
    // fixed ones: a count of 2 gives 16.
    security->owner_size = 8 + 4 * std::size_t{security->owner[1]};
  }
  // A NULL DACL is no error: the status is still 0 and `dacl` stays nullptr. It must not be
  // confused with an empty ACL, which has a header and grants nobody anything.
  if (dacl != nullptr) {
    security->dacl = reinterpret_cast<const uint8_t*>(dacl);
    security->dacl_size = dacl->AclSize;
  }
  return ERROR_SUCCESS;
}

void* ConvertSddlToSecurityDescriptor(const char16_t* sddl) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl), SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
    return nullptr;
  }
  return descriptor;
}

void FreeSecurityDescriptor(void* descriptor) {
  if (descriptor != nullptr) ::LocalFree(descriptor);
}

bool LookupAccountBySid(const uint8_t* sid, char16_t* name, uint32_t name_capacity,
                        char16_t* domain, uint32_t domain_capacity, uint32_t* sid_type) {
  // Local copies, because the call overwrites the counts. The sizes it writes back are dropped, so
  // a buffer that is too small shows up only as false.
  DWORD name_units = name_capacity;
  DWORD domain_units = domain_capacity;
  SID_NAME_USE use = SidTypeUnknown;
  BOOL ok = ::LookupAccountSidW(nullptr, const_cast<uint8_t*>(sid), Wide(name), &name_units,
                                Wide(domain), &domain_units, &use);
  *sid_type = ok ? static_cast<uint32_t>(use) : 0;
  return ok != FALSE;
}

bool EqualIgnoringCase(const char16_t* a, std::size_t a_length, const char16_t* b,
                       std::size_t b_length) {
  // The API takes int lengths and reads -1 as NUL-terminated: 0xFFFFFFFF would turn into -1 in the
  // cast. Longer strings are therefore reported as unequal without a comparison.
  if (a_length > 0x7FFFFFFF || b_length > 0x7FFFFFFF) return false;
  return ::CompareStringOrdinal(Wide(a), static_cast<int>(a_length), Wide(b),
                                static_cast<int>(b_length), TRUE) == CSTR_EQUAL;
}

}  // namespace quor::os
