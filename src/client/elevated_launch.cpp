#include "client/elevated_launch.h"

#include <cstring>

#include "client/installation.h"
#include "client/pipe_transfer.h"
#include "common/bounded_text.h"
#include "os/child_process.h"
#include "os/client_os.h"
#include "os/event.h"
#include "os/object_wait.h"
#include "os/pipe_peer.h"
#include "os/pipe_server.h"
#include "os/process_ids.h"
#include "os/security.h"
#include "os/token.h"
#include "protocol/worker_modes.h"

namespace quor::client {
namespace {

constexpr std::size_t kSddlCapacity = 256;
constexpr std::size_t kCommandCapacity = 600;
// The request travels out of this end. The worker sleeps 10 ms whenever it finds nothing
// waiting, so the out buffer holds many write pieces: the writer stays ahead of the reader.
constexpr uint32_t kPipeOutBufferSize = kChunkSize;
constexpr uint32_t kPipeInBufferSize = 65536;
constexpr uint32_t kPipeTypeByteWaitRejectRemote = os::kPipeRejectRemoteClients;

bool RandomHex(char hex[kClientPipeHexLength + 1], QUOR_STATUS* status) {
  uint8_t bytes[kClientPipeHexLength / 2];
  if (!os::FillRandom(bytes, sizeof bytes)) {
    FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    return false;
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    // High half first: byte 0x3f gives '3' then 'f', so the array needs half as many bytes as
    // there are hex digits.
    hex[2 * i] = kDigits[bytes[i] >> 4];
    hex[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  hex[kClientPipeHexLength] = 0;
  return true;
}

// The pipe with its DACL, as the first instance of its name.
QUOR_RESULT CreateV1Pipe(const char16_t* name, os::Handle* pipe, QUOR_STATUS* status) {
  os::Handle token = os::OpenOwnToken();
  if (!os::IsValid(token)) return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  uint8_t sid[os::kMaxSidSize];
  uint32_t sid_size = 0;
  bool have_sid = os::QueryTokenUserSid(token, sid, &sid_size);
  // Kept now because closing the token may overwrite the thread's last error, which is needed if
  // the SID query failed.
  uint32_t error = os::LastError();
  os::CloseHandle(token);
  if (!have_sid) return Finish(status, QUOR_SYSTEM_ERROR, error);
  char16_t sddl[kSddlCapacity];
  if (!ComposeV1PipeSddl(sid, sid_size, sddl, kSddlCapacity)) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  }
  void* descriptor = os::ConvertSddlToSecurityDescriptor(sddl);
  if (descriptor == nullptr) return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  // One instance at most, and the first-instance flag makes creation fail if the name already
  // exists, so this pipe cannot join one that another process has made. Overlapped mode is what
  // lets the later connect be waited for with a deadline.
  os::PipeInstanceParams params{
      name,
      os::kPipeAccessDuplex | os::kFileFlagFirstPipeInstance | os::kFileFlagOverlapped,
      kPipeTypeByteWaitRejectRemote,
      1,
      kPipeOutBufferSize,
      kPipeInBufferSize,
      0,
      descriptor};
  *pipe = os::CreatePipeInstance(params);
  error = os::LastError();
  os::FreeSecurityDescriptor(descriptor);
  if (os::IsValid(*pipe)) return QUOR_OK;
  // Only another holder of the name makes a first instance fail with access denied.
  if (error == os::kErrorAccessDenied) {
    return Finish(status, QUOR_PROTOCOL_ERROR, error, QUOR_FAULT_UNTRUSTED_PEER);
  }
  return Finish(status, QUOR_SYSTEM_ERROR, error);
}

QUOR_RESULT StartWorker(const QUOR_CLIENT& client, const char16_t* worker, const char* hex,
                        uint32_t flags, os::Handle* process, QUOR_STATUS* status) {
  BoundedText<char16_t, kCommandCapacity> parameters;
  bool fits = parameters.AppendAscii(kModeWorkerWinTunV1) && parameters.Append(u' ');
  if (client.launch_shape.argument != nullptr) {
    fits = fits && parameters.AppendAscii(client.launch_shape.argument);
  } else {
    ClientPipeArgument argument;
    fits = fits &&
           (client.launch_shape.pid != nullptr
                ? FormatClientPipeArgument(client.launch_shape.pid, hex, &argument)
                : FormatClientPipeArgument(os::CurrentProcessId(), hex, &argument)) &&
           parameters.AppendAscii(argument.c_str());
  }
  if (!fits) return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);

  if ((flags & QUOR_LAUNCH_NO_PROMPT) == 0) {
    if (os::ShellExecuteElevated(worker, parameters.c_str(), process)) return QUOR_OK;
    uint32_t error = os::LastError();
    return Finish(
        status, error == os::kErrorCancelled ? QUOR_ELEVATION_CANCELLED : QUOR_SYSTEM_ERROR, error);
  }
  BoundedText<char16_t, kCommandCapacity> command;
  if (!command.Append(u'"') || !command.Append(worker) || !command.Append(u"\" ") ||
      !command.Append(parameters.c_str())) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  }
  char16_t line[kCommandCapacity];
  std::memcpy(line, command.c_str(), (command.size() + 1) * sizeof(char16_t));
  os::ChildProcessStart start{worker,
                              line,
                              nullptr,
                              os::kCreateNoWindow | os::kExtendedStartupInfoPresent,
                              os::kNoHandle,
                              os::kNoHandle,
                              os::kNoHandle,
                              nullptr,
                              0};
  os::Handle thread = os::kNoHandle;
  if (!os::CreateChildProcess(start, process, &thread)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  os::CloseHandle(thread);
  return QUOR_OK;
}

// Waits for the worker's connection, or its exit, until the deadline.
QUOR_RESULT AwaitConnection(os::Handle pipe, os::Handle event, os::Overlapped* overlapped,
                            os::Handle worker, uint64_t deadline, QUOR_STATUS* status) {
  // The time left is recomputed on each pass, so going round again does not extend the deadline.
  // Index 0 of the wait is the connect event, index 1 the worker's process handle, which is
  // signaled when the worker exits.
  for (;;) {
    os::Handle waits[] = {event, worker};
    uint32_t which = os::WaitForAnyObject(waits, 2, Remaining(deadline));
    if (which == os::kWaitObject0) {
      if (os::GetConnectResult(pipe, overlapped, false)) return QUOR_OK;
      if (os::LastError() == os::kErrorIoIncomplete) continue;
      return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    }
    if (which == os::kWaitObject0 + 1) {
      uint32_t code = 0;
      if (os::GetChildExitCode(worker, &code)) {
        status->worker_exited = 1;
        status->worker_exit_code = code;
      }
      return Finish(status, QUOR_WORKER_EXITED);
    }
    if (which == os::kWaitTimeout) return Finish(status, QUOR_TIMEOUT);
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
}

}  // namespace

bool FormatSid(const uint8_t* sid, std::size_t size, char16_t* text, std::size_t capacity) {
  // A binary SID is a revision byte, a count of sub-authorities, six authority bytes and four
  // bytes per sub-authority. With a count of 5 the size must be 8 + 4 * 5 = 28. Testing size < 8
  // first keeps the header reads in bounds, and the exact match does the same for the loop below.
  if (size < 8 || sid[0] != 1 || size != 8u + 4u * sid[1]) return false;
  BoundedText<char16_t, kSddlCapacity> out;
  uint64_t authority = 0;
  // The authority is big-endian while the sub-authorities below are little-endian: 00 00 00 00 00
  // 05 gives 5, and 15 00 00 00 gives 21, so such a SID begins S-1-5-21.
  for (int i = 2; i < 8; ++i) authority = (authority << 8) | sid[i];
  bool fits = out.Append(u"S-1-") && out.AppendDecimal(authority);
  for (std::size_t i = 0; fits && i < sid[1]; ++i) {
    const uint8_t* p = sid + 8 + 4 * i;
    uint32_t sub =
        uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
    fits = out.Append(u'-') && out.AppendDecimal(sub);
  }
  if (!fits || out.size() + 1 > capacity) return false;
  std::memcpy(text, out.c_str(), (out.size() + 1) * sizeof(char16_t));
  return true;
}

bool ComposeV1PipeSddl(const uint8_t* user_sid, std::size_t sid_size, char16_t* sddl,
                       std::size_t capacity) {
  char16_t user[kSddlCapacity];
  if (!FormatSid(user_sid, sid_size, user, kSddlCapacity)) return false;
  BoundedText<char16_t, kSddlCapacity> out;
  if (!out.Append(kClientPipeSddlPrefix) || !out.Append(user) || !out.Append(u")") ||
      out.size() + 1 > capacity) {
    return false;
  }
  std::memcpy(sddl, out.c_str(), (out.size() + 1) * sizeof(char16_t));
  return true;
}

// A null worker_path selects the installed worker. The tunnel is written only at the end, so a
// failure leaves it as it was, with the handles opened here closed.
QUOR_RESULT LaunchElevatedWorker(QUOR_CLIENT& client, const QUOR_WCHAR* worker_path, uint32_t flags,
                                 uint64_t deadline, QUOR_TUNNEL* tunnel, QUOR_STATUS* status) {
  char16_t installed[QUOR_PATH_CAPACITY];
  const char16_t* worker = reinterpret_cast<const char16_t*>(worker_path);
  if (worker == nullptr) {
    QUOR_RESULT found = InstalledWorkerPath(installed, status);
    if (found != QUOR_OK) return found;
    worker = installed;
  }
  char random_hex[kClientPipeHexLength + 1];
  const char* hex = client.launch_shape.hex;
  if (hex == nullptr) {
    if (!RandomHex(random_hex, status)) return status->result;
    // The same string ends the pipe's name and, unless launch_shape.argument replaces it, the
    // argument given to the worker.
    hex = random_hex;
  }
  BoundedText<char16_t, kPipeNameCapacity> name;
  if (!name.AppendAscii(kClientPipePrefix) || !name.AppendAscii(hex)) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  }

  os::Handle pipe = os::kNoHandle;
  QUOR_RESULT result = CreateV1Pipe(name.c_str(), &pipe, status);
  if (result != QUOR_OK) return result;
  os::Overlapped overlapped;
  overlapped.event = os::CreateManualResetEvent();
  if (!os::IsValid(overlapped.event)) {
    result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    os::CloseHandle(pipe);
    return result;
  }
  bool connected = os::ConnectPipeInstance(pipe, &overlapped);
  bool pending = false;
  // Two of the errors reported here are not failures: a client that came between the pipe's
  // creation and this call (pipe connected), and a connect still under way (pending). Only the
  // second needs waiting for.
  if (!connected) {
    uint32_t error = os::LastError();
    connected = error == os::kErrorPipeConnected;
    pending = error == os::kErrorIoPending;
    if (!connected && !pending) result = Finish(status, QUOR_SYSTEM_ERROR, error);
  }
  os::Handle worker_process = os::kNoHandle;
  if (result == QUOR_OK) {
    result = StartWorker(client, worker, hex, flags, &worker_process, status);
  }
  if (result == QUOR_OK && pending) {
    result = AwaitConnection(pipe, overlapped.event, &overlapped, worker_process, deadline, status);
    // Stays true when the wait did not end in a connection, and also when StartWorker failed and
    // this block was skipped; the cancel below depends on it.
    pending = result != QUOR_OK;
  }
  if (pending) {
    // The connect must be over before its record and event go away.
    os::CancelPipeIo(pipe, &overlapped);
    os::GetConnectResult(pipe, &overlapped, true);
  }
  os::CloseHandle(overlapped.event);
  if (result == QUOR_OK) {
    // The configuration goes only to the worker this process started.
    uint32_t client_pid = 0;
    // worker_process is still open, which keeps Windows from giving its id to another process
    // while the two are compared. An id of 0 does not count as a match.
    uint32_t worker_pid = os::ProcessIdOf(worker_process);
    if (!os::QueryPipeClientProcessId(pipe, &client_pid)) {
      result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    } else {
      status->peer_process_id = client_pid;
      status->expected_process_id = worker_pid;
      if (worker_pid == 0 || client_pid != worker_pid) {
        result = Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_UNTRUSTED_PEER);
      }
    }
  }
  if (result != QUOR_OK) {
    os::CloseHandle(pipe);
    os::CloseHandle(worker_process);
    return result;
  }
  tunnel->pipe = pipe;
  tunnel->worker = worker_process;
  tunnel->via_service = false;
  tunnel->state = QUOR_TUNNEL::State::Connected;
  return Finish(status, QUOR_OK);
}

}  // namespace quor::client
