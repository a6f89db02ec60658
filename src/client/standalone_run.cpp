#include "client/standalone_run.h"

#include <cstdio>

#include "client/wire.h"
#include "client/worker_process.h"
#include "os/child_process.h"
#include "os/client_os.h"
#include "os/process.h"
#include "os/process_ids.h"
#include "os/worker_job.h"
#include "protocol/worker_modes.h"

namespace quor::client {
namespace {

constexpr uint32_t kFramePiece = 65536;
constexpr uint32_t kTerminatedExitCode = 1;
constexpr uint32_t kAttachRetryMs = 20;

// Moves on by what each write took: 150000 bytes go as 65536, 65536 and 18928 when each piece is
// taken whole.
QUOR_RESULT WriteFrame(os::Handle write_end, const void* data, std::size_t size,
                       QUOR_STATUS* status) {
  const auto* cursor = static_cast<const uint8_t*>(data);
  while (size > 0) {
    uint32_t piece = size > kFramePiece ? kFramePiece : static_cast<uint32_t>(size);
    uint32_t done = 0;
    if (!os::WriteAnonymousPipe(write_end, cursor, piece, &done) || done == 0) {
      uint32_t error = os::LastError();
      // A write that took nothing is treated like a closed pipe, which also keeps the loop from
      // spinning without progress.
      bool gone = error == os::kErrorBrokenPipe || error == os::kErrorNoData || done == 0;
      return Finish(status, gone ? QUOR_CONNECTION_CLOSED : QUOR_SYSTEM_ERROR, error);
    }
    cursor += done;
    size -= done;
  }
  return QUOR_OK;
}

// Called once the worker's exit has been seen, since a running process has no final code to
// report. The code goes to `status` as well, so `exit_code` may be null.
QUOR_RESULT ExitCodeOf(os::Handle worker, uint32_t* exit_code, QUOR_STATUS* status) {
  uint32_t code = 0;
  if (!os::GetChildExitCode(worker, &code)) return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  status->worker_exited = 1;
  status->worker_exit_code = code;
  if (exit_code != nullptr) *exit_code = code;
  return Finish(status, QUOR_OK);
}

}  // namespace

QUOR_RESULT StartStandalone(const QUOR_WCHAR* worker_path, const char* config, std::size_t length,
                            uint32_t flags, uint64_t deadline, QUOR_STANDALONE* standalone,
                            QUOR_STATUS* status) {
  if ((flags & ~uint32_t{QUOR_STANDALONE_SHARE_OUTPUT}) != 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
  }
  QUOR_FAULT fault = CheckConfiguration(config, length);
  if (fault != QUOR_FAULT_NONE) return Finish(status, QUOR_INVALID_ARGUMENT, 0, fault);
  // No time to write a frame in: nothing is started.
  if (Remaining(deadline) == 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_ZERO_TIMEOUT);
  }

  // The worker runs with the user's configuration: it must not outlive its host.
  standalone->job = os::CreateJob();
  if (!os::IsValid(standalone->job) || !os::SetJobKillOnClose(standalone->job)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  os::Handle read_end = os::kNoHandle, write_end = os::kNoHandle;
  if (!os::CreateAnonymousPipe(&read_end, &write_end)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  WorkerStreams streams;
  streams.input = read_end;
  if ((flags & QUOR_STANDALONE_SHARE_OUTPUT) != 0) {
    streams.output = os::OwnStreamHandle(os::OwnStream::Output);
    streams.error = os::OwnStreamHandle(os::OwnStream::Error);
  }
  QUOR_RESULT result = StartWorkerChild(worker_path, kModeWorkerV1, streams, os::kCreateNoWindow,
                                        &standalone->worker, status, standalone->job);
  os::CloseHandle(read_end);  // the worker holds its own copy
  if (result != QUOR_OK) {
    os::CloseHandle(write_end);
    return result;
  }
  standalone->worker_pid = os::ProcessIdOf(standalone->worker);
  // A worker that does not read would hold a plain write for good: ending it breaks the pipe,
  // which ends the write.
  os::TerminationTimer* timer = nullptr;
  uint32_t left = Remaining(deadline);
  if (left != QUOR_INFINITE) {
    timer = os::StartTerminationTimer(standalone->worker, left, kTerminatedExitCode);
    if (timer == nullptr) result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  if (result == QUOR_OK) {
    uint8_t header[kFrameHeaderSize];
    EncodeFrameHeader(static_cast<uint32_t>(length), header);
    result = WriteFrame(write_end, header, sizeof header, status);
    if (result == QUOR_OK) result = WriteFrame(write_end, config, length, status);
  }
  bool timed_out = timer != nullptr && os::CancelTerminationTimer(timer);
  // The end of input: only now may the worker start the core.
  os::CloseHandle(write_end);
  if (timed_out || (timer == nullptr && left != QUOR_INFINITE)) {
    // Ended, or to be ended: a worker whose frame is not complete is no run to hand out.
    os::TerminateChildProcess(standalone->worker, kTerminatedExitCode);
    os::CloseHandle(standalone->worker);
    standalone->worker = os::kNoHandle;
    return timed_out ? Finish(status, QUOR_TIMEOUT) : result;
  }
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT WaitStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status) {
  // The record is not changed, so the call can be repeated after QUOR_TIMEOUT.
  switch (os::WaitForChildExit(standalone.worker, Remaining(deadline))) {
    case os::ChildWait::Exited:
      return ExitCodeOf(standalone.worker, exit_code, status);
    case os::ChildWait::TimedOut:
      return Finish(status, QUOR_TIMEOUT);
    case os::ChildWait::Failed:
      break;
  }
  return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
}

QUOR_RESULT StopStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status) {
  if (os::WaitForChildExit(standalone.worker, 0) == os::ChildWait::Exited) {
    return ExitCodeOf(standalone.worker, exit_code, status);
  }
  // The helper is the image the worker runs, by the full path the system gives for it: nothing
  // runs that the caller did not run already.
  char16_t image[QUOR_PATH_CAPACITY];
  uint32_t units = QUOR_PATH_CAPACITY;
  if (!os::QueryProcessImageName(standalone.worker, image, &units)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  char mode[48];
  std::snprintf(mode, sizeof mode, "%s %lu", kModeConsoleCtrlC,
                static_cast<unsigned long>(standalone.worker_pid));
  for (;;) {
    os::Handle helper = os::kNoHandle;
    QUOR_RESULT started = StartWorkerChild(reinterpret_cast<const QUOR_WCHAR*>(image), mode,
                                           WorkerStreams{}, os::kDetachedProcess, &helper, status);
    if (started != QUOR_OK) return started;
    os::ChildWait waited = os::WaitForChildExit(helper, Remaining(deadline));
    uint32_t code = 0;
    bool known = waited == os::ChildWait::Exited && os::GetChildExitCode(helper, &code);
    uint32_t error = os::LastError();
    if (waited == os::ChildWait::TimedOut) os::TerminateChildProcess(helper, kTerminatedExitCode);
    os::CloseHandle(helper);
    if (waited == os::ChildWait::TimedOut) return Finish(status, QUOR_TIMEOUT);
    if (!known) return Finish(status, QUOR_SYSTEM_ERROR, error);
    if (code == kCtrlCSent) return WaitStandalone(standalone, deadline, exit_code, status);
    if (code != kCtrlCNoConsole) return Finish(status, QUOR_SYSTEM_ERROR);
    // A worker started a moment ago may have no console yet; one that is gone has none either.
    uint32_t left = Remaining(deadline);
    switch (
        os::WaitForChildExit(standalone.worker, left < kAttachRetryMs ? left : kAttachRetryMs)) {
      case os::ChildWait::Exited:
        return ExitCodeOf(standalone.worker, exit_code, status);
      case os::ChildWait::Failed:
        return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
      case os::ChildWait::TimedOut:
        if (Remaining(deadline) == 0) return Finish(status, QUOR_TIMEOUT);
        break;
    }
  }
}

void ReleaseStandalone(QUOR_STANDALONE& standalone) {
  if (os::IsValid(standalone.worker) &&
      os::WaitForChildExit(standalone.worker, 0) != os::ChildWait::Exited) {
    os::TerminateChildProcess(standalone.worker, kTerminatedExitCode);
  }
  os::CloseHandle(standalone.worker);
  standalone.worker = os::kNoHandle;
  // Whatever else of the run is left in the job (a console host) ends with it.
  os::CloseHandle(standalone.job);
  standalone.job = os::kNoHandle;
}

}  // namespace quor::client
