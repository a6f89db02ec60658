// The service's own record files in its data folder: opened for appending only, so that every
// write lands at the end in one piece, sized, and rotated by a rename.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kErrorSharingViolation = 32;

// CreateFileW(FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ, no
// security attributes, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT): a
// link at the path is opened itself, never followed. kNoHandle on failure.
Handle OpenForAppend(const char16_t* path);

// GetFileSizeEx.
bool QueryAppendFileSize(Handle file, uint64_t* size);

// MoveFileExW(MOVEFILE_REPLACE_EXISTING): `to`, if it exists, is replaced.
bool MoveFileReplacing(const char16_t* from, const char16_t* to);

}  // namespace quor::os
