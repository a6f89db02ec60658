// Registry values under HKEY_LOCAL_MACHINE, as RegGetValueW / RegSetKeyValueW /
// RegDeleteKeyValueW / RegDeleteTreeW use them. Results are Win32 status codes (0 = ERROR_SUCCESS).
#pragma once

#include <cstdint>

namespace quor::os {

// RRF_RT_REG_DWORD: a REG_DWORD value into `value`.
uint32_t RegGetDword(const char16_t* subkey, const char16_t* name, uint32_t* value);

// RRF_RT_REG_SZ: `size_bytes` holds the buffer's size in bytes on entry and the bytes written
// (with the NUL) on success; 234 (ERROR_MORE_DATA) when it does not fit, 1630
// (ERROR_UNSUPPORTED_TYPE) for a value of another type, 2 when missing.
uint32_t RegGetString(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                      uint32_t* size_bytes);

// REG_DWORD, creating missing keys.
uint32_t RegSetDword(const char16_t* subkey, const char16_t* name, uint32_t value);

uint32_t RegDeleteValue(const char16_t* subkey, const char16_t* name);

// RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ with RRF_NOEXPAND: either kind of text value as stored,
// sized as RegGetString.
uint32_t RegGetStringUnexpanded(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                                uint32_t* size_bytes);

// REG_EXPAND_SZ, creating missing keys.
uint32_t RegSetExpandString(const char16_t* subkey, const char16_t* name, const char16_t* value);

// RegDeleteTreeW: the key with its values and subkeys; 2 when it is missing.
uint32_t RegDeleteKeyTree(const char16_t* subkey);

}  // namespace quor::os
