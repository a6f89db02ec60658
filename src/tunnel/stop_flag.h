// The process-wide request to stop the run: set once by the watchdog, read by the main thread.
#pragma once

namespace quor {

// Interlocked: an exchange to set, a compare-exchange of 0 against 0 to read.
void RequestStop();
bool StopRequested();

// A new process starts with the flag clear; tests that run several workers in one process
// clear it between runs.
void ClearStopRequestForTesting();

}  // namespace quor
