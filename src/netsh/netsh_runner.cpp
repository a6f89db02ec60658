#include "netsh/netsh_runner.h"

#include <cstring>
#include <utility>

#include "common/unique_handle.h"
#include "os/child_process.h"
#include "os/clock.h"

namespace quor {
namespace {

constexpr std::size_t kPathUnits = 260;
constexpr char kToolName[] = "netsh.exe";
constexpr uint32_t kCreationFlags = os::kCreateNoWindow | os::kExtendedStartupInfoPresent;

using PathText = BoundedText<char16_t, kPathUnits>;
using ArgumentPiece = BoundedText<char16_t, kNetshArgumentPieceUnits>;

// An argument goes on the command line unquoted, so it must be one printable token that the
// tool's own command-line parsing can neither split nor unquote.
bool IsPlainArgument(const char* arg) {
  if (*arg == '\0') return false;
  for (; *arg != '\0'; ++arg) {
    unsigned char c = static_cast<unsigned char>(*arg);
    if (c < 0x21 || c > 0x7E || c == '"') return false;
  }
  return true;
}

// Each narrow byte becomes the UTF-16 unit of the same value.
bool AppendWidened(ArgumentPiece* piece, const char* text) {
  for (; *text != '\0'; ++text) {
    if (!piece->Append(static_cast<char16_t>(static_cast<unsigned char>(*text)))) return false;
  }
  return true;
}

bool FormatPiece(const char* arg, const char16_t* client_image_path, ArgumentPiece* piece) {
  if (std::strcmp(arg, kClientProgramArgument) == 0) {
    // Quoted, so that a path with spaces stays one argument.
    return piece->AppendAscii(" \"program=") && piece->Append(client_image_path) &&
           piece->Append(u'"');
  }
  return piece->Append(u' ') && AppendWidened(piece, arg);
}

// "<system directory>\netsh.exe", both within 260 units.
bool LocateTool(PathText* system_directory, PathText* tool) {
  uint32_t length = os::GetSystemFolder(system_directory->data(), kPathUnits);
  if (length == 0 || !system_directory->AdoptFilled(length)) return false;
  return tool->Append(system_directory->c_str()) && tool->Append(u'\\') &&
         tool->AppendAscii(kToolName);
}

// Starts the tool with a fresh pipe's write end as its standard output and error and as the
// only handle it inherits; it gets no standard input. On success the caller owns `process` and
// `read_end`. `output_length` is set to 0 once the start was attempted.
bool StartTool(const PathText& tool, NetshCommandLine* line, const PathText& system_directory,
               UniqueHandle* process, UniqueHandle* read_end, uint32_t* output_length) {
  os::Handle read = os::kNoHandle;
  os::Handle write = os::kNoHandle;
  if (!os::CreateAnonymousPipe(&read, &write)) return false;
  UniqueHandle our_read(read);
  UniqueHandle our_write(write);
  // The write end alone, for the launch: the tool's copy must be the only one left.
  if (!os::SetHandleInheritable(write, true)) return false;

  const os::Handle inherited[] = {write};
  os::ChildProcessStart start{};
  start.application = tool.c_str();
  start.command_line = line->data();
  start.current_directory = system_directory.c_str();
  start.creation_flags = kCreationFlags;
  start.std_input = os::kNoHandle;
  start.std_output = write;
  start.std_error = write;
  start.inherited = inherited;
  start.inherited_count = 1;
  os::Handle child = os::kNoHandle;
  os::Handle thread = os::kNoHandle;
  bool started = os::CreateChildProcess(start, &child, &thread);
  // Our copy goes at once: the pipe breaks when the tool's copy closes, which ends the capture.
  our_write.Reset();
  *output_length = 0;
  if (!started) return false;
  os::CloseHandle(thread);
  process->Reset(child);
  *read_end = std::move(our_read);
  return true;
}

bool ReadExitCode(os::Handle process, uint32_t* exit_code) {
  if (os::WaitForChildExit(process, kNetshExitWaitMs) != os::ChildWait::Exited) return false;
  uint32_t code = 0;
  if (!os::GetChildExitCode(process, &code)) return false;
  *exit_code = code;
  return true;
}

// Drains the pipe until the tool closes its end, keeping the first 4096 bytes; the time limit
// applies only while nothing waits, so a tool that keeps talking is heard out.
bool CaptureUntilExit(os::Handle process, os::Handle read_end, uint32_t* exit_code, uint8_t* output,
                      uint32_t* output_length) {
  uint64_t started = os::TickCount64();
  uint8_t chunk[kNetshReadBytes];
  for (;;) {
    uint32_t available = 0;
    if (!os::PeekAnonymousPipe(read_end, &available)) {
      // A broken pipe is the tool closing its output. Any other failure leaves the output cut
      // short at an unknown point, which must not pass for all the tool had to say.
      if (os::LastError() == os::kErrorBrokenPipe) return ReadExitCode(process, exit_code);
      os::TerminateChildProcess(process, kNetshForcedExitCode);
      return false;
    }
    if (available > 0) {
      uint32_t want = available < kNetshReadBytes ? available : kNetshReadBytes;
      uint32_t got = 0;
      if (!os::ReadAnonymousPipe(read_end, chunk, want, &got) || got == 0) {
        os::TerminateChildProcess(process, kNetshForcedExitCode);
        return false;
      }
      uint32_t room = static_cast<uint32_t>(kNetshOutputBytes) - *output_length;
      uint32_t keep = got < room ? got : room;
      std::memcpy(output + *output_length, chunk, keep);
      *output_length += keep;
      continue;
    }
    if (os::TickCount64() - started >= kNetshCaptureLimitMs) {
      os::TerminateChildProcess(process, kNetshForcedExitCode);
      return false;
    }
    os::Sleep(kNetshEmptyPipePollMs);
  }
}

}  // namespace

bool BuildNetshCommandLine(const char16_t* tool_path, const char* const* args, std::size_t count,
                           const char16_t* client_image_path, NetshCommandLine* line) {
  line->Clear();
  bool ok = line->Append(u'"') && line->Append(tool_path) && line->Append(u'"');
  for (std::size_t i = 0; ok && i < count; ++i) {
    ArgumentPiece piece;
    ok = IsPlainArgument(args[i]) && FormatPiece(args[i], client_image_path, &piece) &&
         line->Append(piece.c_str(), piece.size());
  }
  if (!ok) line->Clear();
  return ok;
}

bool RunNetsh(const char* const* args, std::size_t count, const char16_t* client_image_path,
              uint32_t* exit_code, uint8_t* output, uint32_t* output_length) {
  PathText system_directory;
  PathText tool;
  NetshCommandLine line;
  if (!LocateTool(&system_directory, &tool) ||
      !BuildNetshCommandLine(tool.c_str(), args, count, client_image_path, &line)) {
    return false;
  }
  UniqueHandle process;
  UniqueHandle read_end;
  if (!StartTool(tool, &line, system_directory, &process, &read_end, output_length)) {
    return false;
  }
  return CaptureUntilExit(process.get(), read_end.get(), exit_code, output, output_length);
}

}  // namespace quor
