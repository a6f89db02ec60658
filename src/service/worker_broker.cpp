#include "service/worker_broker.h"

#include <cstring>

#include "common/bounded_text.h"
#include "common/wide_path.h"
#include "os/child_process.h"
#include "os/clock.h"
#include "os/event.h"
#include "os/module.h"
#include "os/process_ids.h"
#include "os/worker_job.h"
#include "protocol/worker_modes.h"
#include "protocol/worker_result.h"
#include "service/event_log.h"
#include "service/event_trail.h"

namespace quor {
namespace {

constexpr uint32_t kWorkerCreationFlags =
    os::kCreateNoWindow | os::kExtendedStartupInfoPresent | os::kCreateSuspended;
static_assert(kWorkerCreationFlags == 0x08080004, "CREATE_NO_WINDOW | EXTENDED | SUSPENDED");

os::Handle g_worker_job = os::kNoHandle;

using WorkerCommandLine = BoundedText<char16_t, kWorkerCommandLineCapacity>;

uint64_t HandleNumber(os::Handle h) {
  return static_cast<uint64_t>(h);
}

// "\"<own path>\" --worker-win-tun-v2 <pipe>:<process>:<event>"
bool FormatWorkerCommandLine(const WidePath& own_path, os::Handle pipe, os::Handle client,
                             os::Handle cancel, WorkerCommandLine* line) {
  return line->Append(u'"') && line->Append(own_path.c_str(), own_path.size()) &&
         line->Append(u'"') && line->Append(u' ') && line->AppendAscii(kModeWorkerWinTunV2) &&
         line->Append(u' ') && line->AppendDecimal(HandleNumber(pipe)) && line->Append(u':') &&
         line->AppendDecimal(HandleNumber(client)) && line->Append(u':') &&
         line->AppendDecimal(HandleNumber(cancel));
}

// Runs the created, still suspended worker only once it is in the job. False after ending it.
bool RunInsideJob(os::Handle process, os::Handle thread) {
  // The order matters: a worker resumed before the assignment could run, and start processes,
  // outside the job.
  if (os::AssignProcessToJob(g_worker_job, process) &&
      os::ResumeSuspendedThread(thread) != os::kResumeFailed) {
    return true;
  }
  uint32_t error = os::LastError();
  os::TerminateChildProcess(process, kWorkerForcedExitCode);
  os::SetLastError(error);
  return false;
}

// Each drain reads at most this much, so that a worker writing without end cannot hold the
// service thread: the rest waits for the next drain (or is never read once the worker ends).
constexpr uint32_t kDrainChunkBytes = 4096;
// 16 chunks of 4096 bytes make 65536, the size asked for the pipe's buffer, so one call can empty
// a full buffer.
constexpr int kDrainChunksPerCall = 16;

// Waits up to `grace_ms` for the worker, reading its standard error meanwhile.
bool WaitDraining(WorkerSlot* slot, uint32_t grace_ms) {
  // The wait is cut into slices because a worker blocked on a full error pipe could not exit. With
  // 250 ms of grace and the pipe open, the waits are 100, 100, 50 and a last 0 ms, with a drain
  // after each but the last. A grace of 0 is a single check.
  const uint64_t until = os::TickCount64() + grace_ms;
  for (;;) {
    uint64_t now = os::TickCount64();
    uint32_t left = now >= until ? 0 : static_cast<uint32_t>(until - now);
    uint32_t slice = WorkerErrorPollLimit(*slot, left);
    if (slice > left) slice = left;
    os::ChildWait waited = os::WaitForChildExit(slot->workerProcess, slice);
    if (waited == os::ChildWait::Exited) return true;
    if (waited == os::ChildWait::Failed || left == 0) return false;
    DrainWorkerErrors(slot);
  }
}

const char* StopReason(WorkerStop why) {
  switch (why) {
    case WorkerStop::SameClient:
      return "same-client";
    case WorkerStop::OwnerGone:
      return "owner-gone";
    case WorkerStop::ServiceStop:
      return "service-stop";
    case WorkerStop::Reaped:
      break;
  }
  return "ended";
}

// Line breaks at the end of the text are the worker's, not part of what it said.
std::string_view TrimmedErrors(const WorkerErrorTail& errors) {
  // The view points into the slot's own buffer and is valid only while that tail is unchanged.
  // Breaks inside the text stay: "a\nb\r\n" becomes "a\nb".
  std::size_t size = errors.size;
  while (size > 0 && (errors.bytes[size - 1] == '\n' || errors.bytes[size - 1] == '\r')) --size;
  return std::string_view(errors.bytes, size);
}

void RecordWorkerEnd(const WorkerSlot& slot, WorkerStop why, uint32_t replacing_for,
                     uint64_t waited_ms, bool forced) {
  if (why != WorkerStop::Reaped) {
    EventLine stop(why == WorkerStop::ServiceStop ? "worker-stopped" : "worker-replaced");
    stop.Number("pid", slot.workerPid).Text("why", StopReason(why));
    if (replacing_for != 0) stop.Number("client_pid", replacing_for);
    stop.Number("grace_ms", waited_ms).Text("forced", forced ? "yes" : "no");
    RecordEvent(stop);
  }
  EventLine end("worker-end");
  end.Number("pid", slot.workerPid);
  uint32_t exit_code = 0;
  const bool exited =
      os::GetChildExitCode(slot.workerProcess, &exit_code) && exit_code != os::kStillActive;
  if (exited) {
    end.Number("exit", exit_code);
  } else {
    end.Text("exit", "unknown");
  }
  end.Number("ran_ms", os::TickCount64() - slot.startedAt);
  // The worker's own last line says what the client got; without it (a worker ended from
  // outside, or one whose last line was cut off) the client's byte is unknown.
  std::string status, attempts, core;
  std::string_view all(slot.errors.bytes, slot.errors.size);
  std::string_view before_result;
  bool told = TakeWorkerResult(all, &status, &attempts, &core, &before_result);
  end.Text("status", told ? status : std::string("none"));
  if (told) {
    end.Text("attempts", attempts);
    if (!core.empty()) end.Text("core", core);
  }
  WorkerErrorTail left = slot.errors;
  left.size = before_result.size();
  std::string_view errors = TrimmedErrors(left);
  if (!errors.empty()) {
    if (slot.errors.dropped != 0) end.Number("error_dropped", slot.errors.dropped);
    end.Text("error", errors);
  }
  RecordEvent(end);
  if (exited && exit_code != 0) ReportWorkerFailed(slot.workerPid, exit_code, errors);
}

}  // namespace

void WorkerErrorTail::Append(const char* data, std::size_t count) {
  // At all times size + dropped is the number of bytes ever appended. A block of 4096 arriving on
  // 100 kept bytes replaces them all: dropped grows by 100 + 2048 and the block's last 2048 bytes
  // stay.
  if (count >= kWorkerErrorKeptBytes) {
    dropped += size + (count - kWorkerErrorKeptBytes);
    std::memcpy(bytes, data + count - kWorkerErrorKeptBytes, kWorkerErrorKeptBytes);
    size = kWorkerErrorKeptBytes;
    return;
  }
  if (size + count > kWorkerErrorKeptBytes) {
    // With 2000 bytes kept and 100 arriving, the oldest 52 go, 1948 move to the front and the tail
    // is full again at 2048. The ranges overlap, hence memmove.
    std::size_t drop = size + count - kWorkerErrorKeptBytes;
    std::memmove(bytes, bytes + drop, size - drop);
    size -= drop;
    dropped += drop;
  }
  std::memcpy(bytes + size, data, count);
  size += count;
}

void DrainWorkerErrors(WorkerSlot* slot) {
  for (int chunk = 0; chunk < kDrainChunksPerCall && os::IsValid(slot->errorPipe); ++chunk) {
    uint32_t available = 0;
    char buffer[kDrainChunkBytes];
    uint32_t got = 0;
    if (!os::PeekAnonymousPipe(slot->errorPipe, &available)) {
      // Every writer is gone and all was read (or the pipe failed): nothing more will come.
      os::CloseHandle(slot->errorPipe);
      slot->errorPipe = os::kNoHandle;
      return;
    }
    if (available == 0) return;
    // Asking for no more than the peek found is what keeps the read from blocking the service
    // thread.
    uint32_t want = available < kDrainChunkBytes ? available : kDrainChunkBytes;
    if (!os::ReadAnonymousPipe(slot->errorPipe, buffer, want, &got) || got == 0) return;
    slot->errors.Append(buffer, got);
  }
}

uint32_t WorkerErrorPollLimit(const WorkerSlot& slot, uint32_t otherwise) {
  if (!os::IsValid(slot.errorPipe)) return otherwise;
  // The shorter wait wins: a loop limit of 30 ms stays 30, one of 5000 becomes 100. Once the read
  // end is closed there is no reason to wake early.
  return otherwise < kWorkerErrorPollMs ? otherwise : kWorkerErrorPollMs;
}

bool CreateWorkerJob() {
  g_worker_job = os::CreateJob();
  if (!os::IsValid(g_worker_job)) return false;
  // With this limit set, the worker also ends when the service process dies, because the system
  // then closes the job's last handle. A job without it is given up.
  if (os::SetJobKillOnClose(g_worker_job)) return true;
  uint32_t error = os::LastError();
  os::CloseHandle(g_worker_job);
  g_worker_job = os::kNoHandle;
  os::SetLastError(error);
  return false;
}

void CloseWorkerJob() {
  os::CloseHandle(g_worker_job);
  g_worker_job = os::kNoHandle;
}

bool SpawnTunnelWorker(os::Handle pipe, os::Handle client_process, uint32_t client_pid,
                       WorkerSlot* slot) {
  WidePath own_path;
  uint32_t length = os::GetOwnModulePath(own_path.data(), kMaxPath);
  if (length == 0 || !own_path.AdoptFilled(length)) return false;

  os::Handle cancel = os::CreateInheritableEvent();
  if (!os::IsValid(cancel)) return false;

  // Without its standard error the worker still runs; only the trail loses what it says.
  os::Handle error_read = os::kNoHandle;
  os::Handle error_write = os::kNoHandle;
  os::CreateOutputPipe(&error_read, &error_write, kWorkerErrorPipeBytes);

  const os::Handle inherited[4] = {pipe, client_process, cancel, error_write};
  WorkerCommandLine command_line;
  os::Handle process = os::kNoHandle;
  os::Handle thread = os::kNoHandle;
  // Both handles must be inheritable before the process is created, since the inheritance list
  // accepts no others.
  bool ok = FormatWorkerCommandLine(own_path, pipe, client_process, cancel, &command_line) &&
            os::SetHandleInheritable(pipe, true) && os::SetHandleInheritable(client_process, true);
  if (ok) {
    // The worker speaks only on its pipe; its standard error is for the trail.
    os::ChildProcessStart start{};
    start.application = own_path.c_str();
    // A writable buffer, because CreateProcessW may modify the command line it is given.
    start.command_line = command_line.data();
    start.current_directory = nullptr;
    start.creation_flags = kWorkerCreationFlags;
    start.std_error = error_write;
    start.inherited = inherited;
    // The error pipe is last in the array so that a count of 3 leaves it out when it could not be
    // created.
    start.inherited_count = os::IsValid(error_write) ? 4 : 3;
    ok = os::CreateChildProcess(start, &process, &thread) && RunInsideJob(process, thread);
  }

  // The client handle and the cancel event stay in the service: never inheritable again.
  uint32_t error = os::LastError();
  os::SetHandleInheritable(client_process, false);
  os::SetHandleInheritable(cancel, false);
  os::CloseHandle(thread);
  // A writer kept here would make the pipe look open for ever, and DrainWorkerErrors would never
  // see its end.
  os::CloseHandle(error_write);  // the worker holds the only writer now
  if (!ok) {
    os::CloseHandle(process);
    os::CloseHandle(cancel);
    os::CloseHandle(error_read);
    os::SetLastError(error);
    return false;
  }
  // The slot is written only after everything succeeded. It must be empty on entry: handles still
  // in it would be overwritten without being closed.
  slot->workerProcess = process;
  slot->clientProcess = client_process;
  slot->cancelEvent = cancel;
  slot->ownerPid = client_pid;
  slot->errorPipe = error_read;
  slot->workerPid = os::ProcessIdOf(process);
  slot->startedAt = os::TickCount64();
  slot->errors = WorkerErrorTail{};
  RecordEvent(
      EventLine("worker-start").Number("pid", slot->workerPid).Number("client_pid", client_pid));
  return true;
}

void StopTunnelWorker(WorkerSlot* slot, uint32_t grace_ms, WorkerStop why, uint32_t replacing_for) {
  if (os::IsValid(slot->workerProcess)) {
    // For a worker that has already exited the signal changes nothing and the first wait returns
    // at once, so reaping takes the same path as stopping.
    os::SignalEvent(slot->cancelEvent);
    const uint64_t asked_at = os::TickCount64();
    bool forced = false;
    if (!WaitDraining(slot, grace_ms)) {
      forced = true;
      os::TerminateChildProcess(slot->workerProcess, kWorkerForcedExitCode);
      // Termination only begins the end of a process; the wait lets the exit code and the last
      // output settle before they are read below.
      os::WaitForChildExit(slot->workerProcess, kWorkerTerminateWaitMs);
    }
    uint64_t waited_ms = os::TickCount64() - asked_at;
    DrainWorkerErrors(slot);  // what it wrote last, before it ended
    // Recorded while the process handle is still open, as the exit code is read through it. A
    // forced stop reports the grace alone: with 15000 ms of grace and 40 ms to terminate, the
    // trail shows 15000, not 15040.
    RecordWorkerEnd(*slot, why, replacing_for, forced ? grace_ms : waited_ms, forced);
    os::CloseHandle(slot->workerProcess);
  }
  os::CloseHandle(slot->errorPipe);
  os::CloseHandle(slot->cancelEvent);
  os::CloseHandle(slot->clientProcess);
  *slot = WorkerSlot{};
}

}  // namespace quor
