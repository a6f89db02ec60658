// Kill-switch firewall requests on the service pipe: one request is read, judged by the
// whitelist and by the firewall policy in force, carried out with netsh and answered once.
// The bytes of request and reply: protocol/firewall_wire.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netsh/firewall_policy.h"
#include "os/types.h"
#include "protocol/firewall_wire.h"
#include "protocol/kill_switch_marker.h"

namespace quor {

inline constexpr uint64_t kFirewallRequestTimeoutMs = 2000;
inline constexpr uint32_t kFirewallRequestPollMs = 5;

// `pipe`: the connected service pipe instance, whose first 16 unread bytes the caller has
// recognised as the magic; `client_process`: the admitted client, with at least
// PROCESS_QUERY_LIMITED_INFORMATION access. Closes neither. The request, the reply byte and
// netsh's exit code (never its output) go into the event trail under `client_pid`.
void HandleFirewallRequest(os::Handle pipe, os::Handle client_process, uint32_t client_pid = 0);

// `name_token` is a whole argument such as "name=QuorKillSwitch_Allow_TUN"; true when
// "advfirewall firewall show rule" ran and exited with 0.
bool FirewallRuleExists(const char* name_token, const char16_t* client_image_path);

bool IsKillSwitchMarkerSet();
bool SetKillSwitchMarker();
void DeleteKillSwitchMarker();

}  // namespace quor
