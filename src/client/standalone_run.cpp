#include "client/standalone_run.h"

#include "client/wire.h"
#include "client/worker_process.h"
#include "os/child_process.h"
#include "os/client_os.h"
#include "os/process_ids.h"

namespace quor::client {
namespace {

constexpr uint32_t kFramePiece = 65536;

QUOR_RESULT WriteFrame(os::Handle write_end, const void* data, std::size_t size,
                       QUOR_STATUS* status) {
  const auto* cursor = static_cast<const uint8_t*>(data);
  while (size > 0) {
    uint32_t piece = size > kFramePiece ? kFramePiece : static_cast<uint32_t>(size);
    uint32_t done = 0;
    if (!os::WriteAnonymousPipe(write_end, cursor, piece, &done) || done == 0) {
      uint32_t error = os::LastError();
      bool gone = error == os::kErrorBrokenPipe || error == os::kErrorNoData || done == 0;
      return Finish(status, gone ? QUOR_CONNECTION_CLOSED : QUOR_SYSTEM_ERROR, error);
    }
    cursor += done;
    size -= done;
  }
  return QUOR_OK;
}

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
                            uint32_t flags, QUOR_STANDALONE* standalone, QUOR_STATUS* status) {
  if ((flags & ~uint32_t{QUOR_STANDALONE_SHARE_OUTPUT}) != 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
  }
  QUOR_FAULT fault = CheckConfiguration(config, length);
  if (fault != QUOR_FAULT_NONE) return Finish(status, QUOR_INVALID_ARGUMENT, 0, fault);

  os::Handle read_end = os::kNoHandle, write_end = os::kNoHandle;
  if (!os::CreateAnonymousPipe(&read_end, &write_end)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  QUOR_RESULT result = QUOR_OK;
  if (!os::SetHandleInheritable(read_end, false) || !os::SetHandleInheritable(write_end, false)) {
    result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  } else {
    WorkerStreams streams;
    streams.input = read_end;
    if ((flags & QUOR_STANDALONE_SHARE_OUTPUT) != 0) {
      streams.output = os::OwnStreamHandle(os::OwnStream::Output);
      streams.error = os::OwnStreamHandle(os::OwnStream::Error);
    }
    result = StartWorkerChild(worker_path, "--worker-v1", streams, &standalone->worker, status);
  }
  os::CloseHandle(read_end);  // the worker holds its own copy
  if (result != QUOR_OK) {
    os::CloseHandle(write_end);
    return result;
  }
  standalone->worker_pid = os::ProcessIdOf(standalone->worker);
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(static_cast<uint32_t>(length), header);
  result = WriteFrame(write_end, header, sizeof header, status);
  if (result == QUOR_OK) result = WriteFrame(write_end, config, length, status);
  // The end of input: only now may the worker start the core.
  os::CloseHandle(write_end);
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT WaitStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status) {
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
  // A process belongs to at most one console: leave our own (a GUI program has none) to join
  // the worker's, where the event reaches every process, this one too, hence the ignore.
  os::DetachFromConsole();
  if (!os::AttachToConsole(standalone.worker_pid)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  if (!os::SwallowCtrlC(true)) {
    QUOR_RESULT result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    os::DetachFromConsole();
    return result;
  }
  bool sent = os::GenerateCtrlC();
  uint32_t error = os::LastError();
  os::DetachFromConsole();
  QUOR_RESULT result = sent ? WaitStandalone(standalone, deadline, exit_code, status)
                            : Finish(status, QUOR_SYSTEM_ERROR, error);
  // The event is delivered asynchronously: stop ignoring it only once it cannot reach us.
  os::SwallowCtrlC(false);
  return result;
}

void ReleaseStandalone(QUOR_STANDALONE& standalone) {
  if (os::IsValid(standalone.worker) &&
      os::WaitForChildExit(standalone.worker, 0) != os::ChildWait::Exited) {
    os::TerminateChildProcess(standalone.worker, 1);
  }
  os::CloseHandle(standalone.worker);
  standalone.worker = os::kNoHandle;
}

}  // namespace quor::client
