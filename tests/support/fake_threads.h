// Threads in the fake: real threads that take turns. Exactly one runs at a time, and a thread
// gives up its turn only inside a blocking seam call (a wait, a sleep, a blocking read), where
// the scheduler runs whichever thread can go on first on the virtual clock. So a main thread
// and a watchdog interleave the same way on every run, and 12000 ms pass in microseconds.
#pragma once

#include <cstdint>
#include <optional>

namespace quor::fake {

// Thrown in every thread of the fake process once TerminateProcess ended it; the test that
// expects it catches it around the call it made.
struct ProcessTerminated {
  uint32_t exit_code;
};

// The exit code of TerminateOwnProcess, once it was called.
std::optional<uint32_t> TerminatedWith();

// What the system does when a process ends: every handle still open is closed and every heap
// block freed. For tests whose process was terminated, so that the leak checks judge the run,
// not the termination.
void ReclaimTerminatedProcess();

// Threads started so far, finished or not.
int ThreadsStarted();

}  // namespace quor::fake
