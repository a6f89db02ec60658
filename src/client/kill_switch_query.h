// The kill switch's state for a client: the firewall policy of each profile as the service's
// netsh shows it, and the service's marker that says the block in force is its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"

namespace quor::client {

// The three profiles' policies from "advfirewall show allprofiles firewallpolicy" output:
// exactly three "<inbound>,<outbound>" words of netsh's policy keywords (any case), which netsh
// prints in the order domain, private, public whatever the system's language. False when the
// output holds another number of them. blocking_outbound: every outbound part "BlockOutbound".
bool ReadKillSwitchPolicies(const char* output, std::size_t length, QUOR_KILL_SWITCH* state);

QUOR_RESULT QueryKillSwitch(const QUOR_CLIENT& client, uint64_t deadline, QUOR_KILL_SWITCH* state,
                            QUOR_STATUS* status);

}  // namespace quor::client
