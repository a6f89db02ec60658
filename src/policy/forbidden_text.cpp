#include "policy/forbidden_text.h"

namespace quor {
namespace {

constexpr std::string_view kForbiddenKeys[] = {
    "certificatefile", "keyfile",    "masterkeylog", "qlog",
    "keylog",          "file",       "lua",          "luafile",
    "script",          "scriptpath", "geodata",      "geodataupdate",
    "xdrivesettings",
};

// Routing lists name geo entries as "geoip:cn" or "geosite:category"; what follows is judged.
constexpr std::string_view kGeoPrefixes[] = {"geoip:", "geosite:"};
// "ext:FILE:LIST" makes the core open FILE from its asset folder.
constexpr std::string_view kExternalFilePrefixes[] = {
    "ext:", "ext-ip:", "ext-domain:", "ext-site:"};
// The only external files allowed: the two staged by the worker itself.
constexpr std::string_view kStagedFilePrefixes[] = {"geoip.dat:", "geosite.dat:"};
constexpr std::string_view kForbiddenPrefixes[] = {"env:", "unix:"};
constexpr std::string_view kForbiddenValue = "xdrive";

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Removes the first matching prefix; false when none matches.
template <std::size_t N>
bool SkipPrefix(std::string_view& text, const std::string_view (&prefixes)[N]) {
  for (std::string_view prefix : prefixes) {
    if (StartsWith(text, prefix)) {
      text.remove_prefix(prefix.size());
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsForbiddenString(std::string_view s) {
  while (!s.empty() && (s.front() == '!' || s.front() == ' ')) s.remove_prefix(1);
  SkipPrefix(s, kGeoPrefixes);
  if (SkipPrefix(s, kExternalFilePrefixes)) {
    return !SkipPrefix(s, kStagedFilePrefixes);
  }
  std::string_view rest = s;
  return SkipPrefix(rest, kForbiddenPrefixes) || s == kForbiddenValue;
}

bool IsForbiddenKey(std::string_view key) {
  for (std::string_view forbidden : kForbiddenKeys) {
    if (key == forbidden) return true;
  }
  return IsForbiddenString(key);
}

}  // namespace quor
