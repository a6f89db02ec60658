/*
 * Runs a child process without a window and collects its standard output and error through one
 * pipe, under a time limit. RunCaptured starts the child with the write end as its only inherited
 * handle, then loops: Finished looks at the pipe and the process without waiting, and the body
 * reads what is there or sleeps briefly. Peeking before each read keeps a silent child from
 * blocking the loop. UniqueHandle closes the pipe ends and the process handle on return, but does
 * not end the child; the timeout and broken-pipe paths do that themselves.
 */
#include "doctor/child_output.h"

#include "common/bounded_text.h"
#include "common/unique_handle.h"
#include "os/child_process.h"
#include "os/clock.h"

namespace quor::doctor {
namespace {

using CommandLine = BoundedText<char16_t, 600>;

// Ended once its output closed and it exited, or once it exited and nothing waits: a console
// child's helper may keep a copy of the pipe after the child is gone.
bool Finished(os::Handle process, os::Handle read_end, bool* broken) {
  uint32_t available = 0;
  // A broken pipe is the normal end, as no write end is open any more; another error also stops
  // the loop but is reported through broken.
  if (!os::PeekAnonymousPipe(read_end, &available)) {
    *broken = os::LastError() != os::kErrorBrokenPipe;
    return true;
  }
  return available == 0 && os::WaitForChildExit(process, 0) == os::ChildWait::Exited;
}

}  // namespace

ChildRun RunCaptured(const char16_t* application, const char16_t* arguments, const char16_t* folder,
                     uint32_t limit_ms, uint32_t* exit_code, std::string* output) {
  output->clear();
  CommandLine line;
  // The quotes keep a path with spaces together as one argument. A line that does not fit starts
  // nothing.
  if (!line.Append(u'"') || !line.Append(application) || !line.Append(u"\" ") ||
      !line.Append(arguments)) {
    return ChildRun::NotStarted;
  }
  os::Handle read = os::kNoHandle;
  os::Handle write = os::kNoHandle;
  if (!os::CreateAnonymousPipe(&read, &write)) return ChildRun::NotStarted;
  UniqueHandle read_end(read);
  UniqueHandle write_end(write);
  if (!os::SetHandleInheritable(read, false)) return ChildRun::NotStarted;

  const os::Handle inherited[] = {write};
  os::ChildProcessStart start{};
  start.application = application;
  start.command_line = line.data();
  start.current_directory = folder;
  start.creation_flags = os::kCreateNoWindow | os::kExtendedStartupInfoPresent;
  start.std_input = os::kNoHandle;
  start.std_output = write;
  start.std_error = write;
  start.inherited = inherited;
  start.inherited_count = 1;
  os::Handle child = os::kNoHandle;
  os::Handle thread = os::kNoHandle;
  bool started = os::CreateChildProcess(start, &child, &thread);
  // This side's write end must be closed before the loop: while it is open, the pipe cannot report
  // that the child closed its output.
  write_end.Reset();
  if (!started) return ChildRun::NotStarted;
  os::CloseHandle(thread);
  UniqueHandle process(child);

  const uint64_t deadline = os::TickCount64() + limit_ms;
  char chunk[512];
  bool broken = false;
  while (!Finished(process.get(), read_end.get(), &broken)) {
    uint32_t available = 0;
    if (os::PeekAnonymousPipe(read_end.get(), &available) && available > 0) {
      uint32_t got = 0;
      // Asking for no more than is already waiting lets the read return at once.
      uint32_t want = available < sizeof chunk ? available : sizeof chunk;
      if (!os::ReadAnonymousPipe(read_end.get(), chunk, want, &got) || got == 0) {
        broken = true;
        break;
      }
      // Output past the limit is still read but dropped, so the child does not stall on a full
      // pipe. The string never grows beyond the limit, so room cannot wrap.
      std::size_t room = kChildOutputLimit - output->size();
      output->append(chunk, got < room ? got : room);
      continue;
    }
    if (os::TickCount64() >= deadline) {
      os::TerminateChildProcess(process.get(), 1);
      return ChildRun::TimedOut;
    }
    os::Sleep(kChildPollMs);
  }
  if (broken) {
    os::TerminateChildProcess(process.get(), 1);
    return ChildRun::Broken;
  }
  // The output can close before the process exits, so the exit gets what remains of the same
  // deadline: with a limit of 5000 ms and 4200 ms used, 800 ms.
  uint64_t now = os::TickCount64();
  uint32_t left = now >= deadline ? 0 : static_cast<uint32_t>(deadline - now);
  if (os::WaitForChildExit(process.get(), left) != os::ChildWait::Exited) {
    os::TerminateChildProcess(process.get(), 1);
    return ChildRun::TimedOut;
  }
  if (!os::GetChildExitCode(process.get(), exit_code)) return ChildRun::Broken;
  return ChildRun::Ran;
}

}  // namespace quor::doctor
