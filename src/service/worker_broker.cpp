#include "service/worker_broker.h"

#include "common/bounded_text.h"
#include "common/wide_path.h"
#include "os/child_process.h"
#include "os/event.h"
#include "os/module.h"
#include "os/worker_job.h"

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
         line->Append(u'"') && line->AppendAscii(" --worker-win-tun-v2 ") &&
         line->AppendDecimal(HandleNumber(pipe)) && line->Append(u':') &&
         line->AppendDecimal(HandleNumber(client)) && line->Append(u':') &&
         line->AppendDecimal(HandleNumber(cancel));
}

// Runs the created, still suspended worker only once it is in the job. False after ending it.
bool RunInsideJob(os::Handle process, os::Handle thread) {
  if (os::AssignProcessToJob(g_worker_job, process) &&
      os::ResumeSuspendedThread(thread) != os::kResumeFailed) {
    return true;
  }
  uint32_t error = os::LastError();
  os::TerminateChildProcess(process, kWorkerForcedExitCode);
  os::SetLastError(error);
  return false;
}

}  // namespace

bool CreateWorkerJob() {
  g_worker_job = os::CreateJob();
  if (!os::IsValid(g_worker_job)) return false;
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

  const os::Handle inherited[3] = {pipe, client_process, cancel};
  WorkerCommandLine command_line;
  os::Handle process = os::kNoHandle;
  os::Handle thread = os::kNoHandle;
  bool ok = FormatWorkerCommandLine(own_path, pipe, client_process, cancel, &command_line) &&
            os::SetHandleInheritable(pipe, true) && os::SetHandleInheritable(client_process, true);
  if (ok) {
    // The worker gets no standard handles: it speaks only on its pipe.
    os::ChildProcessStart start{};
    start.application = own_path.c_str();
    start.command_line = command_line.data();
    start.current_directory = nullptr;
    start.creation_flags = kWorkerCreationFlags;
    start.inherited = inherited;
    start.inherited_count = 3;
    ok = os::CreateChildProcess(start, &process, &thread) && RunInsideJob(process, thread);
  }

  // The client handle and the cancel event stay in the service: never inheritable again.
  uint32_t error = os::LastError();
  os::SetHandleInheritable(client_process, false);
  os::SetHandleInheritable(cancel, false);
  os::CloseHandle(thread);
  if (!ok) {
    os::CloseHandle(process);
    os::CloseHandle(cancel);
    os::SetLastError(error);
    return false;
  }
  slot->workerProcess = process;
  slot->clientProcess = client_process;
  slot->cancelEvent = cancel;
  slot->ownerPid = client_pid;
  return true;
}

void StopTunnelWorker(WorkerSlot* slot, uint32_t grace_ms) {
  if (os::IsValid(slot->workerProcess)) {
    os::SignalEvent(slot->cancelEvent);
    if (os::WaitForChildExit(slot->workerProcess, grace_ms) != os::ChildWait::Exited) {
      os::TerminateChildProcess(slot->workerProcess, kWorkerForcedExitCode);
      os::WaitForChildExit(slot->workerProcess, kWorkerTerminateWaitMs);
    }
    os::CloseHandle(slot->workerProcess);
  }
  os::CloseHandle(slot->cancelEvent);
  os::CloseHandle(slot->clientProcess);
  *slot = WorkerSlot{};
}

}  // namespace quor
