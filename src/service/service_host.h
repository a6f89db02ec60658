// The QuorTunnel service shell ("--service"): connects the process to the service control
// manager, runs the pipe listener on the service thread, reports every state change and accepts
// the stop and shutdown controls.
#pragma once

#include <cstdint>

#include "os/types.h"
#include "protocol/service_names.h"

namespace quor {

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceStartPending = 2;
inline constexpr uint32_t kServiceStopPending = 3;
inline constexpr uint32_t kServiceRunning = 4;
inline constexpr uint32_t kServiceAcceptStopAndShutdown = 0x1 | 0x4;
inline constexpr uint32_t kServiceControlStop = 1;
inline constexpr uint32_t kServiceControlInterrogate = 4;
inline constexpr uint32_t kServiceControlShutdown = 5;
inline constexpr uint32_t kErrorCallNotImplemented = 120;

// 0 when the dispatcher ran the service to its end, 64 when it could not start (the process was
// not started by the service control manager); prints nothing.
int RunServiceHost();

void ServiceMain();
uint32_t ServiceControlHandler(uint32_t control);

// One SERVICE_STATUS report; pending states take the next checkpoint. Callers ignore the result.
bool ReportServiceStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms);

// The process-wide stop event (kNoHandle when it could not be created).
os::Handle ServiceStopEvent();

// Tests run the host more than once per process: back to the state at process start.
void ResetServiceHostForTesting();

}  // namespace quor
