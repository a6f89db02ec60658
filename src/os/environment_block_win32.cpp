/*
 * Forwards to the system calls for the whole environment block, single variables and the Windows
 * folder. The block is a snapshot, so later SetEnvironmentValue calls do not show in it.
 */
#include "os/environment_block.h"
#include "os/win32.h"

namespace quor::os {

char16_t* GetEnvironmentBlock() {
  return reinterpret_cast<char16_t*>(::GetEnvironmentStringsW());
}

void FreeEnvironmentBlock(char16_t* block) {
  if (block != nullptr) ::FreeEnvironmentStringsW(Wide(block));
}

bool SetEnvironmentValue(const char16_t* name, const char16_t* value) {
  // Null must reach the system as null, since that deletes the variable.
  return ::SetEnvironmentVariableW(Wide(name), value == nullptr ? nullptr : Wide(value)) != FALSE;
}

uint32_t GetSystemWindowsFolder(char16_t* buffer, uint32_t capacity) {
  return ::GetSystemWindowsDirectoryW(Wide(buffer), capacity);
}

}  // namespace quor::os
