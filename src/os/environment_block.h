// The whole process environment: its block, changing variables, and the Windows folder that a
// cleared environment is given back.
#pragma once

#include <cstdint>

namespace quor::os {

// GetEnvironmentStringsW: a private copy of the block (NUL-terminated entries, ended by an
// empty one); nullptr on failure. Release it with FreeEnvironmentBlock.
char16_t* GetEnvironmentBlock();
void FreeEnvironmentBlock(char16_t* block);

// SetEnvironmentVariableW; a null value deletes the variable.
bool SetEnvironmentValue(const char16_t* name, const char16_t* value);

// GetSystemWindowsDirectoryW (the system's Windows folder, never a Remote Desktop user's
// private one): the length without the NUL when it fits, the size needed (with the NUL) when
// it does not, 0 on failure.
uint32_t GetSystemWindowsFolder(char16_t* buffer, uint32_t capacity);

}  // namespace quor::os
