// The fake's HKEY_LOCAL_MACHINE values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quor::fake {

inline constexpr uint32_t kRegSz = 1;
inline constexpr uint32_t kRegExpandSz = 2;
inline constexpr uint32_t kRegDword = 4;

// Nothing ties the bytes to the type, so a test can store an unterminated string or a DWORD of the
// wrong length.
struct RegistryValue {
  uint32_t type;
  std::string bytes;  // the raw data as stored
};

void SetRegistryValue(const std::u16string& subkey, const std::u16string& name,
                      RegistryValue value);
void SetRegistryString(const std::u16string& subkey, const std::u16string& name,
                       const std::u16string& text);
void SetRegistryDword(const std::u16string& subkey, const std::u16string& name, uint32_t value);
std::optional<RegistryValue> GetRegistryValue(const std::u16string& subkey,
                                              const std::u16string& name);
// The text of a REG_SZ or REG_EXPAND_SZ value without its NUL; none for any other.
std::optional<std::u16string> GetRegistryText(const std::u16string& subkey,
                                              const std::u16string& name);
// Whether any value lives in the key or below it.
bool RegistryKeyExists(const std::u16string& subkey);

}  // namespace quor::fake
