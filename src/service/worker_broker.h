// The service's one tunnel worker: started suspended with exactly four inherited handles
// (the client's pipe instance, the client's process, a cancel event and the write end of its
// standard error), placed in a kill-on-close job before it runs an instruction, and stopped
// through its cancel event or by force. What it writes on its standard error is drained into
// the slot (the last 2 KiB kept) and recorded in the event trail when it ends.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor {

inline constexpr uint32_t kWorkerStopGraceMs = 15000;
inline constexpr uint32_t kWorkerTerminateWaitMs = 5000;
inline constexpr uint32_t kWorkerForcedExitCode = 70;
inline constexpr std::size_t kWorkerCommandLineCapacity = 356;
// The worker's standard error: a pipe buffer large enough that a worker is not held up while
// the listener serves another client, read at least this often while the worker runs.
inline constexpr uint32_t kWorkerErrorPipeBytes = 65536;
inline constexpr uint32_t kWorkerErrorPollMs = 100;
inline constexpr std::size_t kWorkerErrorKeptBytes = 2048;

// The end of what a worker wrote on its standard error: the last kWorkerErrorKeptBytes bytes,
// and how many came before them.
struct WorkerErrorTail {
  char bytes[kWorkerErrorKeptBytes] = {};
  std::size_t size = 0;
  uint64_t dropped = 0;
  void Append(const char* data, std::size_t count);
};

// Why a recorded worker is stopped: what the trail says about it.
enum class WorkerStop { Reaped, SameClient, OwnerGone, ServiceStop };

// Either the three handles are set (a worker runs, or has exited and is not yet reaped) or the
// whole record is zero; `errorPipe` is set while the worker's standard error can still be read.
// Touched only on the service thread.
struct WorkerSlot {
  os::Handle workerProcess = os::kNoHandle;
  os::Handle clientProcess = os::kNoHandle;  // SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION
  os::Handle cancelEvent = os::kNoHandle;
  uint32_t ownerPid = 0;
  os::Handle errorPipe = os::kNoHandle;  // the read end, not inheritable
  uint32_t workerPid = 0;
  uint64_t startedAt = 0;  // TickCount64 at the spawn
  WorkerErrorTail errors;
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

// Sets the cancel event, waits up to `grace_ms` (reading its standard error meanwhile), ends the
// worker with 70 if it has not ended (and waits up to 5000 ms more), records its end in the
// event trail, closes the slot's handles and empties it. `replacing_for` is the client pid a
// replaced worker makes way for.
void StopTunnelWorker(WorkerSlot* slot, uint32_t grace_ms, WorkerStop why = WorkerStop::Reaped,
                      uint32_t replacing_for = 0);

// Reads what waits on the worker's standard error without ever blocking; closes the read end
// once every writer is gone. A worker that writes without end is read a bounded amount per
// call, and only the last 2 KiB is kept.
void DrainWorkerErrors(WorkerSlot* slot);

// The wait a loop uses while the slot's standard error is still read: kWorkerErrorPollMs then,
// `otherwise` (the loop's own limit) when there is nothing to read.
uint32_t WorkerErrorPollLimit(const WorkerSlot& slot, uint32_t otherwise);

}  // namespace quor
