// Kill-switch firewall requests on the service pipe: one request is read, judged by the
// whitelist and by the firewall policy in force, carried out with netsh and answered once.
//
// Request: "QUOR-FIREWALL/1\n", a 16-bit big-endian text length L (1..1024), L bytes of command
// text. Reply: 'K', netsh's exit code (32-bit big-endian), the output length N (16-bit
// big-endian, 0..4096) and N output bytes; or the single byte 'X' (refused, nothing ran) or 'E'
// (the permitted command could not be run or its result collected).
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace quor {

inline constexpr char kFirewallRequestMagic[] = "QUOR-FIREWALL/1\n";
inline constexpr std::size_t kFirewallRequestMagicSize = 16;
inline constexpr uint64_t kFirewallRequestTimeoutMs = 2000;
inline constexpr uint32_t kFirewallRequestPollMs = 5;

inline constexpr uint8_t kFirewallReplyRan = 'K';
inline constexpr uint8_t kFirewallReplyRefused = 'X';
inline constexpr uint8_t kFirewallReplyFailed = 'E';
inline constexpr std::size_t kFirewallReplyHeadSize = 7;

// The service's own note that the outbound block in force is one it switched on. Set only when
// it reads as a REG_DWORD equal to 1; removed, never written as 0.
inline constexpr char16_t kKillSwitchMarkerKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters";
inline constexpr char16_t kKillSwitchMarkerName[] = u"KillSwitchBlock";

enum class FirewallPolicyState : uint8_t {
  Unrecognised = 0,      // netsh answered, but not with three inbound-blocking profiles
  AllowingOutbound = 1,  // all three "blockinbound,allowoutbound"
  BlockingOutbound = 2,  // all three block inbound, at least one blocks outbound
  QueryFailed = 3,       // netsh could not be run or did not exit with 0
};

// `pipe`: the connected service pipe instance, whose first 16 unread bytes the caller has
// recognised as the magic; `client_process`: the admitted client, with at least
// PROCESS_QUERY_LIMITED_INFORMATION access. Closes neither. The request, the reply byte and
// netsh's exit code (never its output) go into the event trail under `client_pid`.
void HandleFirewallRequest(os::Handle pipe, os::Handle client_process, uint32_t client_pid = 0);

// The policy shown by "advfirewall show allprofiles firewallpolicy", from its output (read up
// to the first NUL): exactly three mentions of "outbound", each in a "blockinbound," pair.
FirewallPolicyState ReadFirewallPolicyOutput(const uint8_t* output, std::size_t length);

FirewallPolicyState QueryFirewallPolicyState(const char16_t* client_image_path);

// `name_token` is a whole argument such as "name=QuorKillSwitch_Allow_TUN"; true when
// "advfirewall firewall show rule" ran and exited with 0.
bool FirewallRuleExists(const char* name_token, const char16_t* client_image_path);

bool IsKillSwitchMarkerSet();
bool SetKillSwitchMarker();
void DeleteKillSwitchMarker();

}  // namespace quor
