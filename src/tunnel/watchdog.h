// The watchdog thread of a tunnel run: it notices within a poll that the client went away,
// wrote a byte or was cancelled, asks the main thread to stop, and ends the process itself
// if that stop does not come.
#pragma once

#include <cstdint>

namespace quor {

inline constexpr uint32_t kSupervisionPollMs = 100;
inline constexpr uint32_t kStopGraceMs = 12000;

// Thread routine; the parameter is the run's WorkerSession, whose handles outlive the thread.
uint32_t WatchdogThread(void* session);

}  // namespace quor
