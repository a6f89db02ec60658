// Installer modes that register and remove the QuorTunnel service: a demand-start LocalSystem
// service running this executable from its protected layout, which interactive users may start
// and query but only administrators and the system may change, stop or delete.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/service_names.h"

namespace quor {

inline constexpr int kRegisterAttempts = 40;
inline constexpr uint32_t kRegisterRetryMs = 250;
inline constexpr int kStopPolls = 300;
inline constexpr uint32_t kStopPollMs = 100;
inline constexpr uint32_t kServiceProcessWaitMs = 10000;

// 0, 70, 71 (not running from the protected layout) or 77 (access denied). A failure after the
// manager was opened prints the error code of the step that failed. Then registers the event
// source (event_source_registration.h).
int InstallTunnelService();

// Stops the service, releases the kill switch (ReleaseKillSwitch: the service's own outbound
// block lifted, its rules deleted) and deletes the service. 0 (also when nothing is installed),
// 69 (the service's block could not be lifted: the service and its marker stay, with
// kMessageBlockNotLifted and kMessageServiceKept on standard error), 70, 75 (deleted, but it did
// not stop in time) or 77. Rules that could not be deleted are reported by their own line only.
// Then removes the event source; a failure there is 70 or 77 when the removal itself succeeded.
int RemoveTunnelService();

}  // namespace quor
