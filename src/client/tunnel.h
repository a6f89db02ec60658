// A tunnel once its pipe is connected: the request written (the configuration from memory, the
// geo data streamed from files or from memory), the status byte read, the run watched and
// ended.
#pragma once

#include <cstdint>

#include "client/client_context.h"

namespace quor::client {

// Every write before `deadline` (UINT64_MAX: none).
QUOR_RESULT SendTunnelRequest(QUOR_TUNNEL& tunnel, const QUOR_TUNNEL_REQUEST& request,
                              QUOR_STATUS* status, uint64_t deadline = UINT64_MAX);
QUOR_RESULT ReadTunnelStatus(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status);
QUOR_RESULT WaitForTunnelEnd(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status);
QUOR_RESULT EndTunnel(QUOR_TUNNEL& tunnel, QUOR_TUNNEL_END how, QUOR_STATUS* status);
QUOR_RESULT WorkerExitCode(QUOR_TUNNEL& tunnel, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
// Closes whatever the tunnel holds; the record itself stays the caller's.
void ReleaseTunnel(QUOR_TUNNEL& tunnel);

}  // namespace quor::client
