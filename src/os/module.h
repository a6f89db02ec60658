// Module paths and DLL loading.
#pragma once

#include <cstdint>

namespace quor::os {

enum class Module : std::uintptr_t {};
inline constexpr Module kNoModule{};

inline constexpr uint32_t kLoadLibrarySearchDllLoadDir = 0x100;
inline constexpr uint32_t kLoadLibrarySearchUserDirs = 0x400;
inline constexpr uint32_t kLoadLibrarySearchSystem32 = 0x800;
inline constexpr uint32_t kLoadLibrarySearchDefaultDirs = 0x1000;

// GetModuleFileNameW for this executable: the length written without the NUL; `capacity` when
// the path was cut; 0 on failure.
uint32_t GetOwnModulePath(char16_t* buffer, uint32_t capacity);

bool SetDefaultDllDirectories(uint32_t flags);
bool AddDllDirectory(const char16_t* folder);
Module LoadLibraryFrom(const char16_t* path, uint32_t flags);
void* GetProcAddress(Module module, const char* name);

}  // namespace quor::os
