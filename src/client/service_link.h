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

// Transient service-manager failures (service_link.cpp lists them) are retried until the
// call's deadline, and for at most this long, with a pause doubling from the first to the
// longest.
inline constexpr uint32_t kTransientRetryMs = 5000;
inline constexpr uint32_t kTransientFirstPauseMs = 10;
inline constexpr uint32_t kTransientMaxPauseMs = 200;
// The query after the pipe's open, with the connection open and silent, well inside the
// service's 2000 ms routing window.
inline constexpr uint32_t kOpenConnectionRetryMs = 1000;

QUOR_RESULT QueryService(const QUOR_CLIENT& client, QUOR_SERVICE_INFO* info, QUOR_STATUS* status);

// Starts the service unless it runs and waits until `deadline` for RUNNING.
QUOR_RESULT StartService(const QUOR_CLIENT& client, uint64_t deadline, QUOR_SERVICE_INFO* info,
                         QUOR_STATUS* status);

// The connected, checked pipe in `*pipe` on QUOR_OK; kNoHandle otherwise. Costs one status
// query before the open and one after it; the service manager is opened once per client.
QUOR_RESULT ConnectService(const QUOR_CLIENT& client, uint32_t flags, uint64_t deadline,
                           os::Handle* pipe, QUOR_STATUS* status);

// Closes the client's service-manager handles (QuorClientDestroy).
void CloseServiceLink(QUOR_CLIENT& client);

}  // namespace quor::client
