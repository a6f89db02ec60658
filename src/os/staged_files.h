// Files written once into a private folder and deleted afterwards.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kFileAttributeTemporary = 0x100;

// CreateFileW(GENERIC_WRITE, FILE_SHARE_READ, no security attributes, CREATE_NEW,
// FILE_ATTRIBUTE_TEMPORARY): fails when the name exists. kNoHandle on failure.
Handle CreateNewTemporaryFile(const char16_t* path);

// One synchronous WriteFile.
bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written);

// CopyFileW with bFailIfExists.
bool CopyFileNoOverwrite(const char16_t* from, const char16_t* to);

// DeleteFileW.
bool DeleteFileAt(const char16_t* path);

}  // namespace quor::os
