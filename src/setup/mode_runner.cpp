/*
 * Starts a child process with its output on a pipe and turns what it prints into log lines, an
 * outcome and an exit code. RunModeStep builds the command line, hands it to RunWorkerMode and
 * reduces the result to 0 or kInstallFailure. RunWorkerMode alternates between emptying the pipe
 * and a short wait on the process, so neither a silent child nor a full pipe stalls it.
 */
#include "setup/mode_runner.h"

#include "os/child_process.h"
#include "os/clock.h"
#include "os/types.h"
#include "setup/setup_lines.h"

namespace quor::setup {
namespace {

constexpr uint32_t kPipeBytes = 4096;
constexpr uint32_t kPollMs = 20;
constexpr uint32_t kEndedWaitMs = 5000;

// Widens char by char without decoding, so only ASCII text comes through unchanged.
std::u16string Ascii(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

std::u16string Decimal(uint64_t value) {
  std::string digits = std::to_string(value);
  return Ascii(digits);
}

}  // namespace

bool FormatModeCommandLine(const std::u16string& exe, const char16_t* mode,
                           const std::u16string* folder, std::u16string* line) {
  *line = u"\"" + exe + u"\" " + mode;
  if (folder == nullptr) return true;
  if (folder->find(u'"') != std::u16string::npos) return false;
  // Backslashes before a closing quote would escape it: `D:\x\` counts one trailing backslash and
  // becomes `"D:\x\\"`, which splits back to `D:\x\`.
  std::size_t trailing = 0;
  while (trailing < folder->size() && (*folder)[folder->size() - 1 - trailing] == u'\\') {
    ++trailing;
  }
  *line += u" \"" + *folder + std::u16string(trailing, u'\\') + u"\"";
  return true;
}

ModeRun RunWorkerMode(InstallerLog& log, const std::u16string& exe, std::u16string command_line,
                      uint32_t deadline_ms, uint32_t* exit_code, std::vector<std::string>* lines) {
  os::Handle read = os::kNoHandle;
  os::Handle write = os::kNoHandle;
  if (!os::CreateOutputPipe(&read, &write, kPipeBytes)) return ModeRun::NotStarted;
  os::ChildProcessStart start{};
  start.application = exe.c_str();
  // Taken by value because process creation may write into this buffer.
  start.command_line = command_line.data();
  start.current_directory = nullptr;
  start.creation_flags = os::kCreateNoWindow | os::kExtendedStartupInfoPresent;
  start.std_input = os::kNoHandle;
  start.std_output = write;
  start.std_error = write;
  start.inherited = &write;
  start.inherited_count = 1;
  os::Handle process = os::kNoHandle;
  os::Handle thread = os::kNoHandle;
  bool started = os::CreateChildProcess(start, &process, &thread);
  // Saved before the handles are closed, since closing may overwrite the last error.
  uint32_t start_error = started ? 0 : os::LastError();
  // While this process held a write end too, the pipe would never report that its writers are
  // gone.
  os::CloseHandle(write);
  if (!started) {
    os::CloseHandle(read);
    os::SetLastError(start_error);  // for the reason
    return ModeRun::NotStarted;
  }
  os::CloseHandle(thread);

  LineSplitter splitter;
  std::vector<std::string> fresh;
  auto pass_on = [&] {
    for (const std::string& text : fresh) {
      log.Info(Ascii(text));
      lines->push_back(text);
    }
    fresh.clear();
  };
  // Whatever the pipe holds now, without waiting for more; false once it is broken.
  auto drain = [&] {
    for (;;) {
      // Peeking first keeps the read from blocking on an empty pipe. With 700 bytes waiting, the
      // loop reads 512, then 188.
      uint32_t available = 0;
      if (!os::PeekAnonymousPipe(read, &available)) return false;
      if (available == 0) return true;
      char chunk[512];
      uint32_t got = 0;
      uint32_t want = available < sizeof chunk ? available : static_cast<uint32_t>(sizeof chunk);
      if (!os::ReadAnonymousPipe(read, chunk, want, &got) || got == 0) return false;
      splitter.Feed(chunk, got, &fresh);
      pass_on();
    }
  };
  uint64_t deadline = os::TickCount64() + deadline_ms;
  ModeRun outcome = ModeRun::TimedOut;
  for (;;) {
    // The result is ignored: a broken pipe only means no more output, and the process handle
    // decides when the child has ended.
    drain();
    os::ChildWait wait = os::WaitForChildExit(process, kPollMs);
    if (wait == os::ChildWait::Exited) {
      outcome = ModeRun::Exited;
      break;
    }
    // Checked after the wait, so even a zero deadline gives the child one poll. A failed wait also
    // ends as TimedOut.
    if (wait == os::ChildWait::Failed || os::TickCount64() >= deadline) break;
  }
  if (outcome == ModeRun::Exited) {
    // Picks up what the child wrote between the last drain and its exit.
    drain();
    if (!os::GetChildExitCode(process, exit_code)) *exit_code = kInstallFailure;
  } else {
    os::TerminateChildProcess(process, 1);
    os::WaitForChildExit(process, kEndedWaitMs);
  }
  splitter.Finish(&fresh);
  pass_on();
  os::CloseHandle(read);
  os::CloseHandle(process);
  return outcome;
}

uint32_t RunModeStep(InstallerLog& log, const std::u16string& exe, const char16_t* mode,
                     const std::u16string& what, uint32_t deadline_ms) {
  std::u16string line;
  // Cannot fail here, as only a folder can be refused.
  FormatModeCommandLine(exe, mode, nullptr, &line);
  log.Info(u"running " + exe + u" " + mode);
  uint32_t exit_code = 0;
  std::vector<std::string> lines;
  ModeRun run = RunWorkerMode(log, exe, line, deadline_ms, &exit_code, &lines);
  if (run == ModeRun::NotStarted) {
    log.Error(what + u": the worker could not be started (" + Decimal(os::LastError()) + u")");
    return kInstallFailure;
  }
  if (run == ModeRun::TimedOut) {
    log.Error(what + u": the worker did not finish within " + Decimal(deadline_ms / 1000) + u" s");
    return kInstallFailure;
  }
  if (exit_code != 0) {
    std::u16string reason = what + u" failed (exit code " + Decimal(exit_code) + u")";
    // Only the first line joins the reason; all of them are already in the log.
    if (!lines.empty()) reason += u": " + Ascii(lines.front());
    log.Error(reason);
    return kInstallFailure;
  }
  log.Info(what + u": done");
  return 0;
}

}  // namespace quor::setup
