/*
 * Decides from the tokens alone whether a netsh argument list has one of a few fixed shapes, and
 * answers NotAllowed to the rest. ClassifyFirewallCommand matches the fixed words by position,
 * then gathers an added rule's parameters, in any order, into a bit mask and an array of values.
 * Each value passes a check of its own form before CheckRuleParameters ties mask and values to the
 * rule name. That order matters, because the later address checks rely on the list being well
 * formed.
 */
#include "protocol/firewall_whitelist.h"

#include <cstring>

namespace quor {
namespace {

constexpr std::size_t kMaxAddressListBytes = 512;
constexpr char kRuleNamePrefix[] = "name=";

// Absent parameter values are nullptr, and equal nothing.
bool Equal(const char* a, const char* b) {
  return a != nullptr && std::strcmp(a, b) == 0;
}

// The rest of `token` after `prefix`, or nullptr when it does not begin with it.
const char* After(const char* token, const char* prefix) {
  std::size_t n = std::strlen(prefix);
  return std::strncmp(token, prefix, n) == 0 ? token + n : nullptr;
}

bool EndsWith(const char* text, const char* suffix) {
  if (text == nullptr) return false;
  std::size_t length = std::strlen(text);
  std::size_t n = std::strlen(suffix);
  // The length test comes first, so the pointer never lands before the start of a short text.
  return length >= n && std::strcmp(text + length - n, suffix) == 0;
}

// A NUL as c would match the terminator, so callers must pass a real character.
bool Contains(const char* text, char c) {
  return text != nullptr && std::strchr(text, c) != nullptr;
}

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

bool IsAddressCharacter(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '.' || c == ':';
}

// One of the nine rule names, or nullptr.
const char* KillSwitchRuleName(const char* name) {
  for (const char* known : kKillSwitchRuleNames) {
    if (Equal(name, known)) return known;
  }
  return nullptr;
}

// 1..65535 in plain decimal: no sign, no leading zero, at most five digits.
bool IsValidPort(const char* value) {
  std::size_t length = std::strlen(value);
  // Five digits keep the sum at 99999 or less, so 65536 is refused by the last comparison and
  // cannot wrap.
  if (length < 1 || length > 5 || value[0] == '0') return false;
  uint32_t port = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (!IsDigit(value[i])) return false;
    port = port * 10 + static_cast<uint32_t>(value[i] - '0');
  }
  return port <= 65535;
}

// Judges a value without knowing the rule; whether it suits that rule is settled in
// CheckRuleParameters.
bool PassesValueRule(std::size_t parameter, const char* value) {
  switch (parameter) {
    case kRemoteIpIndex:
    case kLocalIpIndex:
      return IsValidAddressList(value);
    case kRemotePortIndex:
      return IsValidPort(value);
    case kProtocolIndex:
      return Equal(value, "TCP") || Equal(value, "UDP");
    default:  // program=: the runner puts the client's own image path in its place
      return value[0] == '\0';
  }
}

// One server address of the VPN: a single /32 (IPv4) or /128 (IPv6) item.
bool IsSingleHostAddress(const char* value) {
  if (value == nullptr || Contains(value, ',')) return false;
  const char* suffix = Contains(value, ':') ? "/128" : "/32";
  return EndsWith(value, suffix) && std::strlen(value) > std::strlen(suffix);
}

// Items of an already valid list: [start, slash) is the address, [slash + 1, end) the prefix.
struct AddressItem {
  const char* start;
  const char* slash;  // nullptr when the item has no prefix length
  const char* end;
};

bool IsTunLocalItem(const AddressItem& item) {
  // The span includes the slash, so 2 to 4 means one to three digits and the prefix stays at 999
  // or less.
  if (item.slash == nullptr || item.end - item.slash < 2 || item.end - item.slash > 4) return false;
  uint32_t prefix = 0;
  for (const char* p = item.slash + 1; p < item.end; ++p) {
    if (!IsDigit(*p)) return false;
    prefix = prefix * 10 + static_cast<uint32_t>(*p - '0');
  }
  const char* a = item.start;
  std::size_t length = static_cast<std::size_t>(item.slash - a);
  if (std::memchr(a, ':', length) != nullptr) {
    // The first group must be four characters long: "fd00::1" passes, while "fd::1" means 00fd and
    // lies outside the range. The length test keeps index 4 inside the address.
    return length >= 5 && (a[0] == 'f' || a[0] == 'F') && Contains("cdCD", a[1]) && a[2] != ':' &&
           a[3] != ':' && a[4] == ':' && prefix >= 48 && prefix <= 128;
  }
  bool in_range =
      length >= 7 && (std::strncmp(a, "198.18.", 7) == 0 || std::strncmp(a, "198.19.", 7) == 0);
  return in_range && prefix >= 15 && prefix <= 32;
}

}  // namespace

const char* FirewallCommandKindName(FirewallCommandKind kind) {
  switch (kind) {
    case FirewallCommandKind::Show:
      return "Show";
    case FirewallCommandKind::DeleteRule:
      return "DeleteRule";
    case FirewallCommandKind::AddRule:
      return "AddRule";
    case FirewallCommandKind::BlockOutbound:
      return "BlockOutbound";
    case FirewallCommandKind::AllowOutbound:
      return "AllowOutbound";
    case FirewallCommandKind::NotAllowed:
      break;
  }
  return "NotAllowed";
}

FirewallCommandKind ClassifyFirewallCommand(const char* const* tokens, std::size_t count) {
  constexpr FirewallCommandKind kNo = FirewallCommandKind::NotAllowed;
  if (count < 4 || !Equal(tokens[0], "advfirewall")) return kNo;

  if (Equal(tokens[2], "allprofiles") && Equal(tokens[3], "firewallpolicy")) {
    if (count == 4 && Equal(tokens[1], "show")) return FirewallCommandKind::Show;
    if (count == 5 && Equal(tokens[1], "set")) {
      if (Equal(tokens[4], "blockinbound,blockoutbound")) return FirewallCommandKind::BlockOutbound;
      if (Equal(tokens[4], "blockinbound,allowoutbound")) return FirewallCommandKind::AllowOutbound;
    }
    return kNo;
  }

  if (count < 5 || !Equal(tokens[1], "firewall") || !Equal(tokens[3], "rule")) return kNo;
  const char* name = After(tokens[4], kRuleNamePrefix);
  const char* rule = name == nullptr ? nullptr : KillSwitchRuleName(name);
  // An unknown name ends every rule command here, show and delete included.
  if (rule == nullptr) return kNo;
  if (count == 5) {
    if (Equal(tokens[2], "show")) return FirewallCommandKind::Show;
    if (Equal(tokens[2], "delete")) return FirewallCommandKind::DeleteRule;
    return kNo;
  }
  if (count < 8 || !Equal(tokens[2], "add") || !Equal(tokens[5], "dir=out") ||
      !Equal(tokens[6], "action=allow") || !Equal(tokens[7], "enable=yes")) {
    return kNo;
  }

  // With no parameters the mask stays 0, which CheckRuleParameters accepts for no rule.
  uint32_t mask = 0;
  RuleParameterValues values = {};
  for (std::size_t t = 8; t < count; ++t) {
    std::size_t parameter = 0;
    const char* value = nullptr;
    // When no prefix matches, value is still null from the last try, and the unknown parameter is
    // refused below.
    while (parameter < kRuleParameterCount &&
           (value = After(tokens[t], kRuleParameterPrefixes[parameter].prefix)) == nullptr) {
      ++parameter;
    }
    if (value == nullptr) return kNo;
    uint32_t bit = kRuleParameterPrefixes[parameter].bit;
    // A repeated parameter is refused because the later value would overwrite the earlier one,
    // which would then escape the check against the rule.
    if ((mask & bit) != 0 || !PassesValueRule(parameter, value)) return kNo;
    mask |= bit;
    values[parameter] = value;
  }
  return CheckRuleParameters(rule, mask, values) ? FirewallCommandKind::AddRule : kNo;
}

bool IsValidAddressList(const char* value) {
  std::size_t length = std::strlen(value);
  if (length == 0 || length > kMaxAddressListBytes) return false;
  const char* p = value;
  for (;;) {
    bool has_digit = false;
    const char* start = p;
    for (; IsAddressCharacter(*p); ++p) has_digit = has_digit || IsDigit(*p);
    // The digit requirement turns away words spelled in hex letters alone, such as "face". An
    // empty item, as after a trailing comma, fails on p == start.
    if (p == start || !has_digit) return false;
    if (*p == '/') {
      const char* digits = ++p;
      while (IsDigit(*p)) ++p;
      if (p == digits || p - digits > 3) return false;
    }
    if (*p == '\0') return true;
    if (*p != ',') return false;
    ++p;
  }
}

// Masks are compared for equality, so a missing parameter fails just as an extra one does. 13 is 1
// + 4 + 8: remoteip, remoteport and protocol together.
bool CheckRuleParameters(const char* rule_name, uint32_t mask, const RuleParameterValues values) {
  const char* remote_ip = values[kRemoteIpIndex];
  const char* port = values[kRemotePortIndex];
  const char* protocol = values[kProtocolIndex];
  if (Equal(rule_name, "QuorKillSwitch_Allow_Loopback")) {
    return mask == 1 && Equal(remote_ip, "127.0.0.0/8");
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_LAN")) {
    // One exact string: the same ranges in another order are refused.
    return mask == 1 && Equal(remote_ip, "10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16");
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_TUN")) {
    return mask == 1 && Equal(remote_ip, "198.18.0.0/15");
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_TunOut")) {
    return mask == 2 && values[kLocalIpIndex] != nullptr &&
           IsTunLocalAddressList(values[kLocalIpIndex]);
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_App")) return mask == 16;
  if (Equal(rule_name, "QuorKillSwitch_Allow_VPN_TCP")) {
    // The port may be any that passed IsValidPort; only the address and protocol are narrowed
    // here.
    return mask == 13 && IsSingleHostAddress(remote_ip) && Equal(protocol, "TCP");
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_VPN_UDP")) {
    return mask == 13 && IsSingleHostAddress(remote_ip) && Equal(protocol, "UDP");
  }
  if (Equal(rule_name, "QuorKillSwitch_Allow_DNS")) {
    return mask == 13 && remote_ip != nullptr && !Contains(remote_ip, '/') && Equal(port, "53") &&
           Equal(protocol, "UDP");
  }
  // QuorKillSwitch_Block_All is never added through a request, and nothing else at all.
  return false;
}

bool IsTunLocalAddressList(const char* list) {
  const char* p = list;
  for (;;) {
    AddressItem item{p, nullptr, p};
    for (; *p != '\0' && *p != ','; ++p) {
      if (*p == '/') item.slash = p;
    }
    item.end = p;
    if (!IsTunLocalItem(item)) return false;
    if (*p == '\0') return true;
    ++p;
  }
}

}  // namespace quor
