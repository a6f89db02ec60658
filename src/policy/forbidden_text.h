// The deny rules for single keys and strings, applied to normalised copies (lower case, at most
// 95 bytes) anywhere in a configuration.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace quor {

inline constexpr std::string_view kForbiddenKeys[] = {
    "certificatefile", "keyfile",    "masterkeylog", "qlog",
    "keylog",          "file",       "lua",          "luafile",
    "script",          "scriptpath", "geodata",      "geodataupdate",
    "xdrivesettings",
};

// Names a file, socket, environment variable, xdrive or an external geo file other than the
// staged geoip.dat and geosite.dat.
inline bool IsForbiddenString(std::string_view value);

// One of kForbiddenKeys, or a key that IsForbiddenString denies.
inline bool IsForbiddenKey(std::string_view key);

namespace forbidden_detail {

bool IsForbiddenStringRest(std::string_view value);
bool IsForbiddenKeyRest(std::string_view key);

// Almost every string and key is settled by its first two bytes and its length, without a call.
// A denied string begins with a mark ('!' or ' ') or with the start of a string rule: "ge"
// (geoip:, geosite:), "ex" (ext...), "en" (env:), "un" (unix:) or "xd" (xdrive).
constexpr bool StringMayBeForbidden(std::string_view s) {
  if (s.empty()) return false;
  if (s[0] == '!' || s[0] == ' ') return true;
  if (s.size() < 2) return false;
  switch (s[0]) {
    case 'g':
      return s[1] == 'e';
    case 'e':
      return s[1] == 'x' || s[1] == 'n';
    case 'u':
      return s[1] == 'n';
    case 'x':
      return s[1] == 'd';
    default:
      return false;
  }
}

// For each first byte, the lengths (bit n for n bytes, bit 15 for 15 or more) of the listed keys.
constexpr std::array<uint16_t, 256> MakeKeyLengthTable() {
  std::array<uint16_t, 256> table{};
  for (std::string_view key : kForbiddenKeys) {
    table[static_cast<unsigned char>(key[0])] |=
        uint16_t(1u << (key.size() < 15 ? key.size() : 15));
  }
  return table;
}
inline constexpr std::array<uint16_t, 256> kKeyLengths = MakeKeyLengthTable();

constexpr bool KeyMayBeListed(std::string_view key) {
  if (key.empty()) return false;
  std::size_t bit = key.size() < 15 ? key.size() : 15;
  return (kKeyLengths[static_cast<unsigned char>(key[0])] >> bit & 1) != 0;
}

}  // namespace forbidden_detail

inline bool IsForbiddenString(std::string_view value) {
  return forbidden_detail::StringMayBeForbidden(value) &&
         forbidden_detail::IsForbiddenStringRest(value);
}

inline bool IsForbiddenKey(std::string_view key) {
  return (forbidden_detail::KeyMayBeListed(key) || forbidden_detail::StringMayBeForbidden(key)) &&
         forbidden_detail::IsForbiddenKeyRest(key);
}

}  // namespace quor
