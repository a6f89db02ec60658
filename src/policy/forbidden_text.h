// The deny rules for single keys and strings, applied to normalised copies (lower case, at most
// 95 bytes) anywhere in a configuration.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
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

// For a key or string whose stored copy was cut: true when, after the leading marks and at most
// one "geoip:" or "geosite:", fewer bytes are left than the longest text IsForbiddenString
// compares ("ext-domain:" then "geosite.dat:"). The core sees the whole string, so a verdict on
// such a copy could differ from one on the text the core acts on (95 '!' before "ext:...").
bool CutTooShortToJudge(std::string_view kept);

namespace forbidden_detail {

bool IsForbiddenStringRest(std::string_view value);
bool IsForbiddenKeyRest(std::string_view key);

// This runs for every string of a document: the first byte settles nearly every comparison,
// and the rest has a fixed length that compilers compare inline.
template <std::size_t N>
bool StartsWith(std::string_view text, const char (&prefix)[N]) {
  static_assert(N >= 2, "a prefix of at least one byte");
  return text.size() >= N - 1 && text[0] == prefix[0] &&
         std::memcmp(text.data(), prefix, N - 1) == 0;
}

// Whether a string can be denied at all, from its first bytes; nearly every string is settled
// here without a call. A denied string is at least 4 bytes long ("env:", "ext:") and begins
// with a mark ('!' or ' '), or, after at most one "geoip:" or "geosite:", with the start of a
// rule: "ex" (ext...), "en" (env:), "un" (unix:) or "xd" (xdrive).
inline bool StringMayBeForbidden(std::string_view s) {
  if (s.size() < 4) return false;
  if (s[0] == '!' || s[0] == ' ') return true;
  if (s[0] == 'g') {
    if (StartsWith(s, "geoip:")) {
      s.remove_prefix(6);
    } else if (StartsWith(s, "geosite:")) {
      s.remove_prefix(8);
    } else {
      return false;
    }
    if (s.size() < 4) return false;
  }
  switch (s[0]) {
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
