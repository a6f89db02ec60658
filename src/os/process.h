// Processes as the logic sees them through handles.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

// QueryFullProcessImageNameW(process, 0 = Win32 path form, buffer, &size): `size` holds the
// capacity in units on entry and the length without the NUL on success.
bool QueryProcessImageName(Handle process, char16_t* buffer, uint32_t* size);

}  // namespace quor::os
