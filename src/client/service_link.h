// Reaching the QuorTunnel service: its state and process from the service manager, starting it
// on demand, and opening its pipe with the rights its DACL grants users, retried while every
// instance is busy or being replaced, and checked to be served by the service's own process.
#pragma once

#include <cstdint>

#include "client/client_context.h"
#include "os/types.h"

namespace quor::client {

inline constexpr uint32_t kServiceStartPollMs = 50;
inline constexpr uint32_t kPipeMissingRetryMs = 50;
// After a WaitNamedPipeW that returned at once: a pause, so that a wait that keeps failing
// cannot become a busy loop.
inline constexpr uint32_t kPipeWaitFailedRetryMs = 10;

QUOR_RESULT QueryService(const QUOR_CLIENT& client, QUOR_SERVICE_INFO* info, QUOR_STATUS* status);

// Starts the service unless it runs and waits until `deadline` for RUNNING.
QUOR_RESULT StartService(const QUOR_CLIENT& client, uint64_t deadline, QUOR_SERVICE_INFO* info,
                         QUOR_STATUS* status);

// The connected, checked pipe in `*pipe` on QUOR_OK; kNoHandle otherwise.
QUOR_RESULT ConnectService(const QUOR_CLIENT& client, uint32_t flags, uint64_t deadline,
                           os::Handle* pipe, QUOR_STATUS* status);

}  // namespace quor::client
