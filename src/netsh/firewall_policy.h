// The Windows Firewall policy in force, as "netsh advfirewall show allprofiles firewallpolicy"
// shows it: read by the service before it acts on a firewall request and by quor-doctor, with
// the same rule.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

enum class FirewallPolicyState : uint8_t {
  Unrecognised = 0,      // netsh answered, but not with three inbound-blocking profiles
  AllowingOutbound = 1,  // all three "blockinbound,allowoutbound"
  BlockingOutbound = 2,  // all three block inbound, at least one blocks outbound
  QueryFailed = 3,       // netsh could not be run or did not exit with 0
};

// The policy shown by "advfirewall show allprofiles firewallpolicy", from its output (read up
// to the first NUL): exactly three mentions of "outbound", each in a "blockinbound," pair.
FirewallPolicyState ReadFirewallPolicyOutput(const uint8_t* output, std::size_t length);

FirewallPolicyState QueryFirewallPolicyState(const char16_t* client_image_path);

}  // namespace quor
