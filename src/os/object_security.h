// Security of objects other than files: a kernel object's descriptor read through its handle,
// and the DACL inside a descriptor the logic converted from SDDL itself.
#pragma once

#include <cstdint>

#include "os/security.h"
#include "os/types.h"

namespace quor::os {

// GetSecurityInfo(SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION) on a handle opened with
// READ_CONTROL: the Win32 status (0 on success); release the descriptor with
// FreeSecurityDescriptor.
uint32_t GetHandleDacl(Handle object, FileSecurity* security);

// GetSecurityDescriptorDacl of a descriptor from ConvertSddlToSecurityDescriptor; the pointers
// stay valid while the descriptor lives and are not released separately.
bool DescribeSecurityDescriptor(void* descriptor, FileSecurity* security);

}  // namespace quor::os
