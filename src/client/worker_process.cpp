#include "client/worker_process.h"

#include <cstring>
#include <initializer_list>

#include "client/installation.h"
#include "common/bounded_text.h"
#include "os/child_process.h"
#include "os/clock.h"
#include "os/worker_job.h"
#include "protocol/worker_modes.h"

namespace quor::client {
namespace {

constexpr std::size_t kCommandCapacity = QUOR_PATH_CAPACITY + 32;
constexpr uint32_t kOutputPollMs = 10;

}  // namespace

QUOR_RESULT StartWorkerChild(const QUOR_WCHAR* worker_path, const char* mode,
                             const WorkerStreams& streams, uint32_t console, os::Handle* process,
                             QUOR_STATUS* status, os::Handle job) {
  *process = os::kNoHandle;
  char16_t installed[QUOR_PATH_CAPACITY];
  const char16_t* worker = reinterpret_cast<const char16_t*>(worker_path);
  if (worker == nullptr) {
    QUOR_RESULT found = InstalledWorkerPath(installed, status);
    if (found != QUOR_OK) return found;
    worker = installed;
  }
  BoundedText<char16_t, kCommandCapacity> command;
  if (!command.Append(u'"') || !command.Append(worker) || !command.Append(u"\" ") ||
      !command.AppendAscii(mode)) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  }
  // Another thread of the caller may start a process with inheritance on at any moment: what
  // it could take is only these copies, only during this launch.
  const os::Handle originals[3] = {streams.input, streams.output, streams.error};
  os::Handle copies[3] = {os::kNoHandle, os::kNoHandle, os::kNoHandle};
  os::Handle listed[3];
  uint32_t count = 0;
  bool copied = true;
  for (uint32_t i = 0; i < 3 && copied; ++i) {
    if (!os::IsValid(originals[i])) continue;
    for (uint32_t j = 0; j < i; ++j) {
      if (originals[j] == originals[i]) copies[i] = copies[j];
    }
    if (os::IsValid(copies[i])) continue;
    copied = os::DuplicateForChild(originals[i], &copies[i]);
    if (copied) listed[count++] = copies[i];
  }
  bool started = false;
  os::Handle thread = os::kNoHandle;
  if (copied) {
    uint32_t flags = console | os::kExtendedStartupInfoPresent;
    if (os::IsValid(job)) flags |= os::kCreateSuspended;
    os::ChildProcessStart start{worker,    command.data(), nullptr, flags, copies[0],
                                copies[1], copies[2],      listed,  count};
    started = os::CreateChildProcess(start, process, &thread);
  }
  uint32_t error = os::LastError();
  for (uint32_t i = 0; i < count; ++i) os::CloseHandle(listed[i]);
  if (!started) return Finish(status, QUOR_SYSTEM_ERROR, error);
  if (os::IsValid(job) && (!os::AssignProcessToJob(job, *process) ||
                           os::ResumeSuspendedThread(thread) == os::kResumeFailed)) {
    error = os::LastError();
    os::TerminateChildProcess(*process, 1);
    os::CloseHandle(*process);
    *process = os::kNoHandle;
    os::CloseHandle(thread);
    return Finish(status, QUOR_SYSTEM_ERROR, error);
  }
  os::CloseHandle(thread);
  return QUOR_OK;
}

namespace {

// Reads the child's output until it has exited and the pipe is drained (a console helper of
// the child may hold the pipe open after the child is gone), or the deadline, which is looked
// at on every pass: a child that keeps writing cannot hold the caller. More than `limit` bytes
// is QUOR_FAULT_BAD_OUTPUT at once.
QUOR_RESULT CollectOutput(os::Handle process, os::Handle output, uint64_t deadline, char* buffer,
                          std::size_t limit, std::size_t* size, QUOR_STATUS* status) {
  *size = 0;
  for (;;) {
    uint32_t available = 0;
    bool open = os::PeekAnonymousPipe(output, &available);
    if (open && available > 0) {
      char scratch[512];
      uint32_t got = 0;
      uint32_t want = available < sizeof scratch ? available : sizeof scratch;
      if (os::ReadAnonymousPipe(output, scratch, want, &got)) {
        if (got > limit - *size) {
          return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_BAD_OUTPUT);
        }
        std::memcpy(buffer + *size, scratch, got);
        *size += got;
      }
    } else if (!open || os::WaitForChildExit(process, 0) == os::ChildWait::Exited) {
      // Whatever it wrote before it ended was waiting already: one more look.
      if (!open || !os::PeekAnonymousPipe(output, &available) || available == 0) return QUOR_OK;
      continue;
    }
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT);
    if (available == 0) os::Sleep(left < kOutputPollMs ? left : kOutputPollMs);
  }
}

}  // namespace

QUOR_RESULT RunIdentify(const QUOR_WCHAR* worker_path, uint64_t deadline, char* line,
                        std::size_t capacity, uint32_t* exit_code, QUOR_STATUS* status) {
  if (line == nullptr || capacity == 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NULL_ARGUMENT);
  }
  line[0] = 0;
  os::Handle read_end = os::kNoHandle, write_end = os::kNoHandle;
  if (!os::CreateAnonymousPipe(&read_end, &write_end)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  os::Handle process = os::kNoHandle;
  WorkerStreams streams;
  streams.output = write_end;
  QUOR_RESULT result =
      StartWorkerChild(worker_path, kModeIdentify, streams, os::kCreateNoWindow, &process, status);
  os::CloseHandle(write_end);  // the worker holds its own copy
  // The most a line that fits can take: the caller's line and its CR LF, within our own room.
  char output[QUOR_PATH_CAPACITY * 4 + 2];
  std::size_t limit = capacity - 1 + 2 < sizeof output ? capacity - 1 + 2 : sizeof output;
  std::size_t size = 0;
  if (result == QUOR_OK) {
    result = CollectOutput(process, read_end, deadline, output, limit, &size, status);
  }
  // A worker that overran its time or its line is not waited for.
  if (result == QUOR_TIMEOUT || result == QUOR_PROTOCOL_ERROR) {
    os::TerminateChildProcess(process, 1);
  }
  os::CloseHandle(read_end);
  uint32_t code = 0;
  if (result == QUOR_OK && !os::GetChildExitCode(process, &code)) {
    result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  os::CloseHandle(process);
  if (result != QUOR_OK) return result;
  status->worker_exited = 1;
  status->worker_exit_code = code;
  if (exit_code != nullptr) *exit_code = code;
  if (code != 0) return Finish(status, QUOR_TUNNEL_FAILED);

  // Exactly one line: the prefix, the core's version text, CR LF (or LF).
  std::size_t length = size;
  if (length > 0 && output[length - 1] == '\n') --length;
  if (length > 0 && output[length - 1] == '\r') --length;
  bool one_line = length + 1 <= capacity && length < size && length >= sizeof kIdentifyTag - 1 &&
                  std::memcmp(output, kIdentifyTag, sizeof kIdentifyTag - 1) == 0 &&
                  std::memchr(output, '\n', length) == nullptr &&
                  std::memchr(output, 0, length) == nullptr;
  if (!one_line) return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_BAD_OUTPUT);
  std::memcpy(line, output, length);
  line[length] = 0;
  return Finish(status, QUOR_OK);
}

}  // namespace quor::client
