// The service's one tunnel worker: started suspended with exactly three inherited handles
// (the client's pipe instance, the client's process, a cancel event), placed in a kill-on-close
// job before it runs an instruction, and stopped through its cancel event or by force.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor {

inline constexpr uint32_t kWorkerStopGraceMs = 15000;
inline constexpr uint32_t kWorkerTerminateWaitMs = 5000;
inline constexpr uint32_t kWorkerForcedExitCode = 70;
inline constexpr std::size_t kWorkerCommandLineCapacity = 356;

// Either all three handles are set (a worker runs, or has exited and is not yet reaped) or the
// whole record is zero. Touched only on the service thread.
struct WorkerSlot {
  os::Handle workerProcess = os::kNoHandle;
  os::Handle clientProcess = os::kNoHandle;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  os::Handle cancelEvent = os::kNoHandle;
  uint32_t ownerPid = 0;
};

// The process-wide worker job, created once per listener run. False with the failing call's
// last error.
bool CreateWorkerJob();
// Closing the job ends every process still in it.
void CloseWorkerJob();

// On success the slot holds the new worker, `client_process` and the cancel event. On failure
// the slot is unchanged and `client_process` still belongs to the caller. `pipe` stays the
// caller's in every outcome.
bool SpawnTunnelWorker(os::Handle pipe, os::Handle client_process, uint32_t client_pid,
                       WorkerSlot* slot);

// Sets the cancel event, waits up to `grace_ms`, ends the worker with 70 if it has not ended
// (and waits up to 5000 ms more), closes the slot's handles and empties it.
void StopTunnelWorker(WorkerSlot* slot, uint32_t grace_ms);

}  // namespace quor
