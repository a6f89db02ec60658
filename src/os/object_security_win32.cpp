/*
 * Fills a FileSecurity with the DACL of a kernel object or of a descriptor already in memory. Both
 * functions clear the record first and leave the owner fields empty. The DACL pointer aims into
 * the descriptor, so it must not be used after that is released.
 */
#include "os/object_security.h"
#include "os/win32.h"

#include <aclapi.h>

namespace quor::os {

uint32_t GetHandleDacl(Handle object, FileSecurity* security) {
  *security = FileSecurity{};
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  DWORD status = ::GetSecurityInfo(ToWin32(object), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl, nullptr, &descriptor);
  // The record is still cleared here, so a failure leaves no descriptor to release.
  if (status != ERROR_SUCCESS) return status;
  security->descriptor = descriptor;
  if (dacl != nullptr) {
    security->dacl = reinterpret_cast<const uint8_t*>(dacl);
    security->dacl_size = dacl->AclSize;
  }
  return ERROR_SUCCESS;
}

bool DescribeSecurityDescriptor(void* descriptor, FileSecurity* security) {
  *security = FileSecurity{};
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  if (!::GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted)) return false;
  security->descriptor = descriptor;
  // The DACL pointer means something only when `present` is set; an absent DACL and a NULL one
  // both end up as nullptr with size 0.
  if (present && dacl != nullptr) {
    security->dacl = reinterpret_cast<const uint8_t*>(dacl);
    security->dacl_size = dacl->AclSize;
  }
  return true;
}

}  // namespace quor::os
