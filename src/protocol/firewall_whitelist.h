// The whitelist of netsh "advfirewall" argument lists that the service may run for the kill
// switch. Pure: it looks only at the tokens; whether the firewall state allows the command is
// decided by the request handler afterwards.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

enum class FirewallCommandKind : uint8_t {
  NotAllowed = 0,
  Show = 1,
  DeleteRule = 2,
  AddRule = 3,
  BlockOutbound = 4,  // all profiles to "blockinbound,blockoutbound"
  AllowOutbound = 5,  // all profiles to "blockinbound,allowoutbound"
};

// "NotAllowed", "Show", ... as the enumerators are spelled.
const char* FirewallCommandKindName(FirewallCommandKind kind);

inline constexpr std::size_t kKillSwitchRuleCount = 9;
inline constexpr const char* kKillSwitchRuleNames[kKillSwitchRuleCount] = {
    "QuorKillSwitch_Block_All",     "QuorKillSwitch_Allow_Loopback", "QuorKillSwitch_Allow_LAN",
    "QuorKillSwitch_Allow_TUN",     "QuorKillSwitch_Allow_TunOut",   "QuorKillSwitch_Allow_App",
    "QuorKillSwitch_Allow_VPN_TCP", "QuorKillSwitch_Allow_VPN_UDP",  "QuorKillSwitch_Allow_DNS",
};

// The parameters an added rule may carry, in matching order; a value's index in
// RuleParameterValues is its index here.
struct RuleParameterPrefix {
  const char* prefix;
  uint32_t bit;
};
inline constexpr std::size_t kRuleParameterCount = 5;
inline constexpr RuleParameterPrefix kRuleParameterPrefixes[kRuleParameterCount] = {
    {"remoteip=", 1}, {"localip=", 2}, {"remoteport=", 4}, {"protocol=", 8}, {"program=", 16},
};
inline constexpr std::size_t kRemoteIpIndex = 0;
inline constexpr std::size_t kLocalIpIndex = 1;
inline constexpr std::size_t kRemotePortIndex = 2;
inline constexpr std::size_t kProtocolIndex = 3;
inline constexpr std::size_t kProgramIndex = 4;

// The text after each present parameter's prefix; nullptr for absent ones.
using RuleParameterValues = const char* [kRuleParameterCount];

// `tokens`: `count` NUL-terminated strings, compared exactly and case-sensitively.
FirewallCommandKind ClassifyFirewallCommand(const char* const* tokens, std::size_t count);

// 1..512 bytes of ','-separated items, each of hex digits, '.' and ':' with at least one decimal
// digit, optionally followed by '/' and 1..3 decimal digits.
bool IsValidAddressList(const char* value);

// The exact parameter combination and values `rule_name` must be added with.
bool CheckRuleParameters(const char* rule_name, uint32_t mask, const RuleParameterValues values);

// Every item of an already valid list has a prefix length and lies in the tunnel's own ranges:
// fc00::/7 with /48../128, or 198.18.0.0/15 with /15../32.
bool IsTunLocalAddressList(const char* list);

}  // namespace quor
