#include "policy/forbidden_text.h"

#include <cstring>

namespace quor::forbidden_detail {
namespace {

// Routing lists name geo entries as "geoip:cn" or "geosite:category"; what follows is judged.
constexpr char kGeoIpPrefix[] = "geoip:";
constexpr char kGeoSitePrefix[] = "geosite:";
// "ext:FILE:LIST" makes the core open FILE from its asset folder.
constexpr char kExtPrefix[] = "ext:";
constexpr char kExtIpPrefix[] = "ext-ip:";
constexpr char kExtDomainPrefix[] = "ext-domain:";
constexpr char kExtSitePrefix[] = "ext-site:";
// The only external files allowed: the two the worker stages itself.
constexpr char kStagedGeoIpPrefix[] = "geoip.dat:";
constexpr char kStagedGeoSitePrefix[] = "geosite.dat:";
constexpr char kEnvPrefix[] = "env:";
constexpr char kUnixPrefix[] = "unix:";
constexpr char kXdrive[] = "xdrive";

// The longest text the rule compares after its skips.
constexpr std::size_t kJudgedLength = sizeof kExtDomainPrefix - 1 + sizeof kStagedGeoSitePrefix - 1;
static_assert(kJudgedLength == 23);

template <std::size_t N>
bool SkipPrefix(std::string_view& text, const char (&prefix)[N]) {
  if (!StartsWith(text, prefix)) return false;
  text.remove_prefix(N - 1);
  return true;
}

// The skips of the rule: every leading '!' and ' ', then at most one geo prefix.
void SkipMarksAndGeoPrefix(std::string_view& s) {
  while (!s.empty() && (s.front() == '!' || s.front() == ' ')) s.remove_prefix(1);
  if (!SkipPrefix(s, kGeoIpPrefix)) SkipPrefix(s, kGeoSitePrefix);
}

}  // namespace

bool IsForbiddenStringRest(std::string_view s) {
  SkipMarksAndGeoPrefix(s);
  if (SkipPrefix(s, kExtPrefix) || SkipPrefix(s, kExtIpPrefix) || SkipPrefix(s, kExtDomainPrefix) ||
      SkipPrefix(s, kExtSitePrefix)) {
    return !StartsWith(s, kStagedGeoIpPrefix) && !StartsWith(s, kStagedGeoSitePrefix);
  }
  return StartsWith(s, kEnvPrefix) || StartsWith(s, kUnixPrefix) ||
         (s.size() == sizeof kXdrive - 1 && StartsWith(s, kXdrive));
}

bool IsForbiddenKeyRest(std::string_view key) {
  for (std::string_view forbidden : kForbiddenKeys) {
    // Length and first byte settle nearly every key without a call to compare the rest.
    if (key.size() == forbidden.size() && key[0] == forbidden[0] && key == forbidden) {
      return true;
    }
  }
  return IsForbiddenString(key);
}

}  // namespace quor::forbidden_detail

namespace quor {

bool CutTooShortToJudge(std::string_view kept) {
  forbidden_detail::SkipMarksAndGeoPrefix(kept);
  return kept.size() < forbidden_detail::kJudgedLength;
}

}  // namespace quor
