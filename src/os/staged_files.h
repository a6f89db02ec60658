// Files written once into a private folder and deleted afterwards.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kFileAttributeReadOnly = 0x1;
inline constexpr uint32_t kFileAttributeTemporary = 0x100;

// CreateFileW(GENERIC_WRITE, FILE_SHARE_READ, no security attributes, CREATE_NEW,
// FILE_ATTRIBUTE_TEMPORARY): fails when the name exists. kNoHandle on failure.
Handle CreateNewTemporaryFile(const char16_t* path);

// One synchronous WriteFile.
bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written);

// CopyFileW with bFailIfExists. The copy takes the source's attributes, read-only included.
bool CopyFileNoOverwrite(const char16_t* from, const char16_t* to);

// SetFileAttributesW(FILE_ATTRIBUTE_TEMPORARY): what a file made by CreateNewTemporaryFile
// has, and nothing else (a read-only attribute, say, is cleared).
bool SetTemporaryAttributes(const char16_t* path);

// DeleteFileW.
bool DeleteFileAt(const char16_t* path);

}  // namespace quor::os
