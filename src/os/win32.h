// Shared by the Win32 side of the seam only.
#pragma once

#include <windows.h>

#include "os/types.h"

// Wide depends on this: it reinterprets text in place and converts nothing.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide text is UTF-16");

namespace quor::os {

inline HANDLE ToWin32(Handle h) {
  return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(h));
}

inline Handle FromWin32(HANDLE h) {
  // CreateEventW fails with NULL, CreateFileW with INVALID_HANDLE_VALUE; both become 0. The
  // GetCurrentProcess pseudo-handle is also -1, so it cannot pass through here.
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kNoHandle;
  return static_cast<Handle>(reinterpret_cast<std::uintptr_t>(h));
}

inline const wchar_t* Wide(const char16_t* text) {
  return reinterpret_cast<const wchar_t*>(text);
}
inline wchar_t* Wide(char16_t* text) {
  return reinterpret_cast<wchar_t*>(text);
}

}  // namespace quor::os
