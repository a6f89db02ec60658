// HKEY_LOCAL_MACHINE of the fake: values by (subkey, name), compared case-insensitively in
// ASCII as Windows does.
#include <cstring>
#include <map>

#include "os/registry.h"
#include "support/fake_registry.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// Only A to Z change, so RUN and Run meet under one key while letters outside ASCII must match
// exactly.
std::u16string Folded(const std::u16string& text) {
  std::u16string folded = text;
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

// Keys are pairs of folded subkey and folded name. Each access has to fold both, or it misses the
// entry.
std::map<std::pair<std::u16string, std::u16string>, RegistryValue>& Values() {
  static std::map<std::pair<std::u16string, std::u16string>, RegistryValue> values;
  return values;
}

void ResetRegistry() {
  Values().clear();
}
const bool registered = (RegisterReset(ResetRegistry), true);

// The pointer leads into the map itself and holds until that value is erased or the registry is
// reset.
RegistryValue* Find(const char16_t* subkey, const char16_t* name) {
  auto found = Values().find({Folded(subkey), Folded(name)});
  return found == Values().end() ? nullptr : &found->second;
}

}  // namespace

void SetRegistryValue(const std::u16string& subkey, const std::u16string& name,
                      RegistryValue value) {
  // An existing value is replaced whole, type included.
  Values()[{Folded(subkey), Folded(name)}] = std::move(value);
}

void SetRegistryString(const std::u16string& subkey, const std::u16string& name,
                       const std::u16string& text) {
  // The terminator is stored too, two bytes per character: "ab" becomes 6 bytes.
  std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  SetRegistryValue(subkey, name, {kRegSz, bytes});
}

void SetRegistryDword(const std::u16string& subkey, const std::u16string& name, uint32_t value) {
  // Copies the value's bytes as they lie in memory, the same form RegGetDword copies back.
  SetRegistryValue(subkey, name, {kRegDword, std::string(reinterpret_cast<char*>(&value), 4)});
}

std::optional<RegistryValue> GetRegistryValue(const std::u16string& subkey,
                                              const std::u16string& name) {
  RegistryValue* value = Find(subkey.c_str(), name.c_str());
  if (value == nullptr) return std::nullopt;
  return *value;
}

std::optional<std::u16string> GetRegistryText(const std::u16string& subkey,
                                              const std::u16string& name) {
  RegistryValue* value = Find(subkey.c_str(), name.c_str());
  if (value == nullptr || (value->type != kRegSz && value->type != kRegExpandSz)) {
    return std::nullopt;
  }
  std::u16string text(value->bytes.size() / 2, u'\0');
  std::memcpy(text.data(), value->bytes.data(), text.size() * 2);
  while (!text.empty() && text.back() == 0) text.pop_back();
  return text;
}

bool RegistryKeyExists(const std::u16string& subkey) {
  const std::u16string key = Folded(subkey);
  for (const auto& [where, value] : Values()) {
    if (where.first == key || where.first.rfind(key + u"\\", 0) == 0) return true;
  }
  return false;
}

}  // namespace quor::fake

namespace quor::os {

uint32_t RegGetDword(const char16_t* subkey, const char16_t* name, uint32_t* value) {
  *value = 0;
  // Registry calls return their error code directly, so the injected failure's last error becomes
  // the result.
  if (fake::ShouldFail("RegGetValueW")) return LastError();
  fake::RegistryValue* found = fake::Find(subkey, name);
  if (found == nullptr) return kErrorFileNotFound;
  // The size is tested as well as the type, because SetRegistryValue accepts data of any length;
  // the copy below needs exactly 4 bytes.
  if (found->type != fake::kRegDword || found->bytes.size() != 4) return 1630;
  std::memcpy(value, found->bytes.data(), 4);
  return kErrorSuccess;
}

namespace {

uint32_t GetText(const char16_t* subkey, const char16_t* name, bool expand_too, char16_t* buffer,
                 uint32_t* size_bytes) {
  if (fake::ShouldFail("RegGetValueW")) return LastError();
  fake::RegistryValue* found = fake::Find(subkey, name);
  if (found == nullptr) return kErrorFileNotFound;
  if (found->type != fake::kRegSz && !(expand_too && found->type == fake::kRegExpandSz)) {
    return 1630;  // ERROR_UNSUPPORTED_TYPE
  }
  // RegGetValueW adds a NUL when the stored text lacks one.
  std::string bytes = found->bytes;
  if (bytes.size() % 2 != 0) bytes.push_back('\0');
  if (bytes.size() < 2 || bytes[bytes.size() - 1] != 0 || bytes[bytes.size() - 2] != 0) {
    bytes.append(2, '\0');
  }
  if (bytes.size() > *size_bytes) {
    *size_bytes = static_cast<uint32_t>(bytes.size());
    return kErrorMoreData;
  }
  std::memcpy(buffer, bytes.data(), bytes.size());
  *size_bytes = static_cast<uint32_t>(bytes.size());
  return kErrorSuccess;
}

}  // namespace

uint32_t RegGetString(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                      uint32_t* size_bytes) {
  return GetText(subkey, name, false, buffer, size_bytes);
}

uint32_t RegGetStringUnexpanded(const char16_t* subkey, const char16_t* name, char16_t* buffer,
                                uint32_t* size_bytes) {
  return GetText(subkey, name, true, buffer, size_bytes);
}

uint32_t RegSetExpandString(const char16_t* subkey, const char16_t* name, const char16_t* value) {
  if (fake::ShouldFail("RegSetKeyValueW")) return LastError();
  std::u16string text = value;
  std::string bytes(reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * 2);
  fake::SetRegistryValue(subkey, name, {fake::kRegExpandSz, bytes});
  return kErrorSuccess;
}

uint32_t RegDeleteKeyTree(const char16_t* subkey) {
  if (fake::ShouldFail("RegDeleteTreeW")) return LastError();
  if (!fake::RegistryKeyExists(subkey)) return kErrorFileNotFound;
  const std::u16string key = fake::Folded(subkey);
  auto& values = fake::Values();
  for (auto at = values.begin(); at != values.end();) {
    const std::u16string& where = at->first.first;
    at = where == key || where.rfind(key + u"\\", 0) == 0 ? values.erase(at) : std::next(at);
  }
  return kErrorSuccess;
}

uint32_t RegSetDword(const char16_t* subkey, const char16_t* name, uint32_t value) {
  if (fake::ShouldFail("RegSetKeyValueW")) return LastError();
  fake::SetRegistryDword(subkey, name, value);
  return kErrorSuccess;
}

uint32_t RegDeleteValue(const char16_t* subkey, const char16_t* name) {
  if (fake::ShouldFail("RegDeleteKeyValueW")) return LastError();
  auto& values = fake::Values();
  auto erased = values.erase({fake::Folded(subkey), fake::Folded(name)});
  // The erase count is 0 or 1, so deleting a missing value reports kErrorFileNotFound.
  return erased == 0 ? kErrorFileNotFound : kErrorSuccess;
}

}  // namespace quor::os
