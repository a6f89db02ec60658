#include "os/registry.h"
#include "os/win32.h"

// <windows.h> maps this name to RegDeleteValueW; the seam function keeps its own.
#undef RegDeleteValue

namespace quor::os {

uint32_t RegGetDword(const char16_t* subkey, const char16_t* name, uint32_t* value) {
  DWORD data = 0;
  DWORD size = sizeof data;
  LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name), RRF_RT_REG_DWORD,
                                  nullptr, &data, &size);
  *value = data;
  return static_cast<uint32_t>(status);
}

uint32_t RegGetString(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                      uint32_t* size_bytes) {
  DWORD size = *size_bytes;
  // Sizes count bytes, not units: "abc" with its NUL comes back as 8. When the buffer is too
  // small, `size` returns the bytes needed.
  LSTATUS status = ::RegGetValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name), RRF_RT_REG_SZ,
                                  nullptr, buffer, &size);
  *size_bytes = size;
  return static_cast<uint32_t>(status);
}

uint32_t RegSetDword(const char16_t* subkey, const char16_t* name, uint32_t value) {
  DWORD data = value;
  return static_cast<uint32_t>(::RegSetKeyValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name),
                                                 REG_DWORD, &data, sizeof data));
}

uint32_t RegDeleteValue(const char16_t* subkey, const char16_t* name) {
  // Removes only the value; the key stays, even when it has no values left.
  return static_cast<uint32_t>(::RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name)));
}

uint32_t RegGetStringUnexpanded(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                                uint32_t* size_bytes) {
  DWORD size = *size_bytes;
  LSTATUS status =
      ::RegGetValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name),
                     RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND, nullptr, buffer, &size);
  *size_bytes = size;
  return static_cast<uint32_t>(status);
}

uint32_t RegSetExpandString(const char16_t* subkey, const char16_t* name, const char16_t* value) {
  std::size_t units = 0;
  while (value[units] != 0) ++units;
  return static_cast<uint32_t>(
      ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, Wide(subkey), Wide(name), REG_EXPAND_SZ, value,
                        static_cast<DWORD>((units + 1) * sizeof(char16_t))));
}

uint32_t RegDeleteKeyTree(const char16_t* subkey) {
  return static_cast<uint32_t>(::RegDeleteTreeW(HKEY_LOCAL_MACHINE, Wide(subkey)));
}

}  // namespace quor::os
