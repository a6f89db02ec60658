/*
 * Forwards module path, DLL search and loading calls to Win32, carrying an HMODULE as the
 * integer-based Module. A failed load gives a null HMODULE, which becomes kNoModule.
 */
#include "os/module.h"
#include "os/win32.h"

namespace quor::os {

uint32_t GetOwnModulePath(char16_t* buffer, uint32_t capacity) {
  return ::GetModuleFileNameW(nullptr, Wide(buffer), capacity);
}

bool SetDefaultDllDirectories(uint32_t flags) {
  return ::SetDefaultDllDirectories(flags) != FALSE;
}

bool AddDllDirectory(const char16_t* folder) {
  // The returned cookie is reduced to a bool, so a folder added here cannot be taken off the
  // search path again through it.
  return ::AddDllDirectory(Wide(folder)) != nullptr;
}

Module LoadLibraryFrom(const char16_t* path, uint32_t flags) {
  return static_cast<Module>(
      reinterpret_cast<std::uintptr_t>(::LoadLibraryExW(Wide(path), nullptr, flags)));
}

void* GetProcAddress(Module module, const char* name) {
  HMODULE handle = reinterpret_cast<HMODULE>(static_cast<std::uintptr_t>(module));
  return reinterpret_cast<void*>(::GetProcAddress(handle, name));
}

}  // namespace quor::os
