// What a handle value refers to, for handles a process received by inheritance.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kFileTypePipe = 3;
inline constexpr uint32_t kHandleFlagInherit = 1;

// GetFileType: kFileTypePipe for either end of a pipe; 0 (FILE_TYPE_UNKNOWN) for anything
// else and for a value that is no open handle.
uint32_t QueryFileType(Handle handle);

// GetHandleInformation: succeeds only for an open handle of this process.
bool QueryHandleFlags(Handle handle, uint32_t* flags);

}  // namespace quor::os
