// The C API: argument checks, handle allocation and the status every call fills, over the
// logic in the other files of this folder. Nothing here throws or lets a C++ type out.
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <new>

#include "client/client_context.h"
#include "client/elevated_launch.h"
#include "client/firewall_client.h"
#include "client/installation.h"
#include "client/kill_switch_query.h"
#include "client/service_link.h"
#include "client/standalone_run.h"
#include "client/testing.h"
#include "client/tunnel.h"
#include "client/worker_process.h"
#include "os/event.h"
#include "quorclient.h"

using quor::client::DeadlineAfter;
using quor::client::Finish;
using quor::client::Log;
using quor::client::ResetStatus;

namespace {

// The caller's status, or a local one when it passed NULL.
struct StatusSink {
  // With NULL given, out points at this object's own local, so a sink must not be copied: the
  // copy's out would still point into the first one. The reset runs before the argument checks of
  // the calls that use a sink, so an early return leaves no stale fields in the caller's status.
  explicit StatusSink(QUOR_STATUS* given) : out(given != nullptr ? given : &local) {
    ResetStatus(out);
  }
  QUOR_STATUS local;
  QUOR_STATUS* out;
};

// Hands back Finish's result so that a call can return it directly. The callers leave without a
// log line, since the missing argument may be the client that holds the logger.
QUOR_RESULT NullArgument(QUOR_STATUS* status) {
  return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NULL_ARGUMENT);
}

// The calls that open, start or send something refuse a timeout of 0 before they do: there is
// no time to do it in, and a connection opened and closed unused would reach the service. (The
// calls that only look, the waits and the status read, take 0 as a poll.)
bool ZeroTimeout(uint32_t timeout_ms, QUOR_STATUS* status) {
  // True means refused, with the status already filled: the caller has only to log and return.
  if (timeout_ms != 0) return false;
  Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_ZERO_TIMEOUT);
  return true;
}

// The request, then the status byte: also after a write that failed because the other end
// stopped reading, since a refusing worker answers all the same. An 'R' for a request that did
// not go out whole cannot be the worker's.
void RequestAndStatus(QUOR_TUNNEL& tunnel, quor::client::PreparedRequest& request,
                      uint64_t deadline, QUOR_STATUS* status) {
  // A write that failed in some other way than a closed connection, a timeout for instance, ends
  // here with the status the write left. After QUOR_CONNECTION_CLOSED the read still runs on the
  // same deadline, and its answer replaces the write's status.
  QUOR_RESULT sent = quor::client::WriteTunnelRequest(tunnel, request, deadline, status);
  if (sent != QUOR_OK && sent != QUOR_CONNECTION_CLOSED) return;
  QUOR_RESULT answer = quor::client::ReadTunnelStatus(tunnel, deadline, status);
  // Example: the write ends in QUOR_CONNECTION_CLOSED and the read then yields
  // QUOR_TUNNEL_RUNNING. The caller gets QUOR_PROTOCOL_ERROR, and since the tunnel is handed over
  // only on QUOR_TUNNEL_RUNNING, it is closed. A refusal read in the same situation passes through
  // unchanged.
  if (sent != QUOR_OK && answer == QUOR_TUNNEL_RUNNING) {
    Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_UNKNOWN_STATUS);
  } else if (sent != QUOR_OK && answer == QUOR_CONNECTION_CLOSED) {
    // Neither the write nor the read got through: the result stays a closed connection and the
    // system error of the read is carried over, but no fault is named.
    Finish(status, QUOR_CONNECTION_CLOSED, status->win32_error);
  }
}

// What the connecting calls refuse before they open anything: a connection that then closed
// unused would reach the service as a tunnel request, and replace the caller's running tunnel.
QUOR_RESULT RefuseUnsendable(const QUOR_CLIENT& client, const QUOR_TUNNEL_REQUEST& request,
                             uint32_t flags, uint32_t allowed_flags, uint32_t timeout_ms,
                             quor::client::PreparedRequest* prepared, QUOR_STATUS* status) {
  // Bits outside the allowed set survive the mask: with 0x1 allowed, flags of 0x3 leave 0x2 and
  // are refused. An unknown flag is thus reported instead of being silently ignored.
  if ((flags & ~allowed_flags) != 0) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
  }
  // The order decides which fault is reported when several apply: flags first, then the timeout,
  // then the request itself. On QUOR_OK the prepared request is ready to be written once there is
  // a connection.
  if (ZeroTimeout(timeout_ms, status)) return status->result;
  return quor::client::PrepareTunnelRequest(client, request, prepared, status);
}

// A tunnel record with its end event, made before anything is opened; nullptr (status set)
// when either cannot be had.
QUOR_TUNNEL* NewTunnel(QUOR_CLIENT* client, QUOR_STATUS* status) {
  // The nothrow form turns a lack of memory into a status; an exception must not cross the C
  // boundary.
  auto* made = new (std::nothrow) QUOR_TUNNEL;
  if (made == nullptr) {
    Finish(status, QUOR_SYSTEM_ERROR, quor::os::kErrorNotEnoughMemory);
    return nullptr;
  }
  // A plain pointer, not a share in ownership: later calls on the tunnel log through it, and
  // QuorClientDestroy does not look for open tunnels. The client must therefore outlive its
  // tunnels.
  made->client = client;
  made->ended = quor::os::CreateManualResetEvent();
  if (!quor::os::IsValid(made->ended)) {
    // Read the last error before the delete, since freeing memory may change it.
    quor::client::FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    delete made;
    return nullptr;
  }
  return made;
}

// Used as the closing statement of a call: it writes the line and returns the result already in
// the status. QUOR_TUNNEL_RUNNING counts as success next to QUOR_OK, because it is what a started
// tunnel reports. A timeout is an error here, unlike in LoggedWait.
QUOR_RESULT Logged(const QUOR_CLIENT* client, const char* what, QUOR_STATUS* status) {
  QUOR_LOG_LEVEL level = status->result == QUOR_OK || status->result == QUOR_TUNNEL_RUNNING
                             ? QUOR_LOG_INFO
                             : QUOR_LOG_ERROR;
  Log(client, level, what, *status);
  return status->result;
}

// A wait's line: that the time ran out is no failure (a GUI polls), so it is logged as info.
QUOR_RESULT LoggedWait(const QUOR_CLIENT* client, const char* what, QUOR_STATUS* status) {
  QUOR_LOG_LEVEL level =
      status->result == QUOR_OK || status->result == QUOR_TIMEOUT ? QUOR_LOG_INFO : QUOR_LOG_ERROR;
  Log(client, level, what, *status);
  return status->result;
}

}  // namespace

namespace quor::client {

// The name must be zero-terminated. When it is too long the client is left as it was, so the peer
// check stays on unless the new name was really taken.
bool UseUncheckedServicePipe(QUOR_CLIENT* client, const char16_t* name) {
  std::size_t length = 0;
  while (name[length] != 0) ++length;
  // The terminator needs a place too: a name of 9 units takes 10, or 20 bytes, and a name of
  // exactly kPipeNameCapacity units is refused.
  if (length + 1 > kPipeNameCapacity) return false;
  std::memcpy(client->service_pipe, name, (length + 1) * sizeof(char16_t));
  client->check_service_peer = false;
  return true;
}

// as_given is set after the copy, since the copy would otherwise overwrite it with whatever the
// caller's shape holds.
void ShapeRequests(QUOR_CLIENT* client, const RequestShape& shape) {
  client->request_shape = shape;
  client->request_shape.as_given = true;
}

void ShapeLaunches(QUOR_CLIENT* client, const LaunchShape& shape) {
  client->launch_shape = shape;
}

// Only drops the values and closes nothing. QuorClientDestroy afterwards finds no handles in the
// link, so closing them is up to whoever still holds them.
void ForgetServiceLink(QUOR_CLIENT* client) {
  client->service_link.manager = os::kNoScHandle;
  client->service_link.service = os::kNoScHandle;
  client->service_link.can_start = false;
}

// Lends the tunnel's own handle, not a duplicate: it is good only as long as the tunnel keeps it
// open, and closing it would pull it from under the tunnel.
os::Handle TunnelPipe(const QUOR_TUNNEL* tunnel) {
  return tunnel->pipe;
}

os::Handle TunnelWorker(const QUOR_TUNNEL* tunnel) {
  return tunnel->worker;
}

uint32_t StandaloneWorkerPid(const QUOR_STANDALONE* standalone) {
  return standalone->worker_pid;
}

}  // namespace quor::client

// The build's project version: a header that names another one fails the build.
static_assert(QUOR_VERSION_MAJOR == QUOR_BUILD_VERSION_MAJOR &&
                  QUOR_VERSION_MINOR == QUOR_BUILD_VERSION_MINOR &&
                  QUOR_VERSION_PATCH == QUOR_BUILD_VERSION_PATCH,
              "quorclient.h's QUOR_VERSION_* differ from the project version");
// Two steps are needed because # does not expand its operand: QUOR_TEXT_OF(QUOR_VERSION_MAJOR)
// alone would give the macro's name. Through QUOR_TEXT the number is put in first, so a version of
// 1, 2 and 3 becomes "1" "." "2" "." "3", which the compiler joins to "1.2.3".
#define QUOR_TEXT_OF(x) #x
#define QUOR_TEXT(x) QUOR_TEXT_OF(x)

extern "C" {

// Each of the three places may be NULL. The text is a string literal, so it stays valid while the
// library is loaded and must not be freed.
const char* QuorClientVersion(uint32_t* major, uint32_t* minor, uint32_t* patch) {
  if (major != nullptr) *major = QUOR_VERSION_MAJOR;
  if (minor != nullptr) *minor = QUOR_VERSION_MINOR;
  if (patch != nullptr) *patch = QUOR_VERSION_PATCH;
  return QUOR_TEXT(QUOR_VERSION_MAJOR) "." QUOR_TEXT(QUOR_VERSION_MINOR) "." QUOR_TEXT(
      QUOR_VERSION_PATCH);
}

// The texts are literals and need no freeing. With no default label, a compiler that warns about
// unhandled enumerators can point out a new result lacking a text.
const char* QuorResultText(QUOR_RESULT result) {
  switch (result) {
    case QUOR_OK:
      return "done";
    case QUOR_TUNNEL_RUNNING:
      return "the tunnel is running";
    case QUOR_CONFIG_REFUSED:
      return "the worker refused the configuration";
    case QUOR_TUNNEL_FAILED:
      return "the tunnel could not be started";
    case QUOR_FILTERING_CONFLICT:
      return "the Windows Filtering Platform is in use by another program";
    case QUOR_ADAPTER_FAILURE:
      return "the TUN adapter was not ready";
    case QUOR_WINTUN_MISSING:
      return "the Wintun driver library could not be loaded";
    case QUOR_BUSY:
      return "a tunnel runs for another program";
    case QUOR_DENIED:
      return "the service did not admit this program";
    case QUOR_SERVICE_NOT_INSTALLED:
      return "the tunnel service is not installed";
    case QUOR_SERVICE_NOT_STARTABLE:
      return "the tunnel service could not be started";
    case QUOR_SERVICE_NOT_RUNNING:
      return "the tunnel service is not running";
    case QUOR_TIMEOUT:
      return "no answer in time";
    case QUOR_PROTOCOL_ERROR:
      return "the other end broke the protocol or is not who it must be";
    case QUOR_CONNECTION_CLOSED:
      return "the other end closed the connection without an answer";
    case QUOR_ELEVATION_CANCELLED:
      return "the administrator prompt was cancelled";
    case QUOR_WORKER_EXITED:
      return "the worker ended before it connected";
    case QUOR_INVALID_ARGUMENT:
      return "the request was refused before it was sent";
    case QUOR_FILE_ERROR:
      return "a file could not be read";
    case QUOR_SYSTEM_ERROR:
      return "a system call failed";
    case QUOR_INSTALLATION_INVALID:
      return "the registered installation folder is not acceptable";
    case QUOR_RESULT_FORCE_32BIT:
      break;
  }
  // Also reached by a number that is no enumerator at all, which a C caller can pass.
  return "unknown result";
}

QUOR_RESULT QuorClientCreate(const QUOR_CLIENT_SETTINGS* settings, QUOR_CLIENT** client) {
  // The call has no status: what went wrong goes to the settings' logger, when the settings
  // reach that far (a newer header's larger settings begin with the same fields).
  constexpr std::size_t kLoggerEnd = offsetof(QUOR_CLIENT_SETTINGS, logger_context) + sizeof(void*);
  // A stand-by client on the stack that only carries the logger, so that the failures below can be
  // logged before a real client exists.
  QUOR_CLIENT told{};
  // The size is read first, and the logger fields only when the size covers them: settings that
  // end earlier may have no memory there.
  if (settings != nullptr && settings->size >= kLoggerEnd) {
    told.logger = settings->logger;
    told.logger_context = settings->logger_context;
  }
  QUOR_STATUS status;
  ResetStatus(&status);
  if (client == nullptr) {
    Finish(&status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_NULL_ARGUMENT);
    return Logged(&told, "client create: no place for the client", &status);
  }
  *client = nullptr;
  // This header's size only: a larger one would carry fields this library would drop unseen.
  if (settings != nullptr &&
      (settings->size < kLoggerEnd || settings->size > sizeof(QUOR_CLIENT_SETTINGS))) {
    // The longest line fits: 50 characters of fixed text, two numbers of up to 10 digits each and
    // the terminator make 71. The casts match %lu, whatever type the sizes have.
    char what[96];
    std::snprintf(what, sizeof what, "client create: settings size %lu, this library knows %lu",
                  static_cast<unsigned long>(settings->size),
                  static_cast<unsigned long>(sizeof(QUOR_CLIENT_SETTINGS)));
    Finish(&status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_STRUCT_SIZE);
    return Logged(&told, what, &status);
  }
  auto* made = new (std::nothrow) QUOR_CLIENT;
  if (made == nullptr) {
    Finish(&status, QUOR_SYSTEM_ERROR, quor::os::kErrorNotEnoughMemory);
    return Logged(&told, "client create", &status);
  }
  // sizeof covers the array with its terminator, so the copy is a complete string. This works only
  // while kServicePipeName is an array: for a pointer, sizeof would give the pointer's size.
  std::memcpy(made->service_pipe, quor::kServicePipeName, sizeof quor::kServicePipeName);
  // NULL settings are allowed and leave the new client with its default logger fields. Settings
  // that get this far have passed the size check, so both fields are there to read.
  if (settings != nullptr) {
    made->logger = settings->logger;
    made->logger_context = settings->logger_context;
  }
  *client = made;
  // Success is returned without a log line, unlike in the calls that end in Logged.
  return QUOR_OK;
}

void QuorClientDestroy(QUOR_CLIENT* client) {
  if (client == nullptr) return;
  // The link's handles live in the client, so they must be closed before the memory goes.
  quor::client::CloseServiceLink(*client);
  delete client;
}

QUOR_RESULT QuorLocateInstallation(QUOR_CLIENT* client, QUOR_INSTALLATION* installation,
                                   QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || installation == nullptr) return NullArgument(sink.out);
  quor::client::LocateInstallation(installation, sink.out);
  return Logged(client, "locate installation", sink.out);
}

QUOR_RESULT QuorIdentify(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path, uint32_t timeout_ms,
                         char* line, size_t line_capacity, uint32_t* exit_code,
                         QUOR_STATUS* status) {
  StatusSink sink(status);
  // A capacity of 0 is treated like a missing buffer, as not even a terminator would fit.
  // worker_path and exit_code are not checked here but passed on as given.
  if (client == nullptr || line == nullptr || line_capacity == 0) return NullArgument(sink.out);
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "identify", sink.out);
  quor::client::RunIdentify(worker_path, DeadlineAfter(timeout_ms), line, line_capacity, exit_code,
                            sink.out);
  return Logged(client, "identify", sink.out);
}

QUOR_RESULT QuorQueryService(QUOR_CLIENT* client, QUOR_SERVICE_INFO* info, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || info == nullptr) return NullArgument(sink.out);
  *info = QUOR_SERVICE_INFO{};
  // The info was zeroed just before, so fields the query does not reach read as zero and not as
  // the caller's old data.
  quor::client::QueryService(*client, info, sink.out);
  return Logged(client, "query service", sink.out);
}

QUOR_RESULT QuorStartService(QUOR_CLIENT* client, uint32_t timeout_ms, QUOR_SERVICE_INFO* info,
                             QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr) return NullArgument(sink.out);
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "start service", sink.out);
  QUOR_SERVICE_INFO local{};
  // The info is optional for the caller but not for StartService, which gets the local one in its
  // place.
  quor::client::StartService(*client, DeadlineAfter(timeout_ms), info != nullptr ? info : &local,
                             sink.out);
  return Logged(client, "start service", sink.out);
}

QUOR_RESULT QuorServiceConnect(QUOR_CLIENT* client, uint32_t flags, uint32_t timeout_ms,
                               QUOR_TUNNEL** tunnel, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || tunnel == nullptr) return NullArgument(sink.out);
  *tunnel = nullptr;
  // Widening the flag to uint32_t before ~ keeps the mask an unsigned 32-bit value, like flags
  // itself.
  if ((flags & ~uint32_t{QUOR_CONNECT_START_SERVICE}) != 0) {
    Finish(sink.out, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
    return Logged(client, "connect to the service", sink.out);
  }
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "connect to the service", sink.out);
  QUOR_TUNNEL* made = NewTunnel(client, sink.out);
  if (made == nullptr) return sink.out->result;
  // On success the caller owns a tunnel that has carried no request yet: QuorTunnelSendRequest and
  // QuorTunnelReadStatus come next, and QuorTunnelClose at the end. On failure the record is
  // released and *tunnel stays NULL; the close does not touch the status, so the connection's
  // error is what gets logged.
  if (quor::client::ConnectService(*client, flags, DeadlineAfter(timeout_ms), &made->pipe,
                                   sink.out) != QUOR_OK) {
    QuorTunnelClose(made);
  } else {
    *tunnel = made;
  }
  return Logged(client, "connect to the service", sink.out);
}

QUOR_RESULT QuorElevatedLaunch(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path, uint32_t flags,
                               uint32_t timeout_ms, QUOR_TUNNEL** tunnel, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || tunnel == nullptr) return NullArgument(sink.out);
  *tunnel = nullptr;
  if ((flags & ~uint32_t{QUOR_LAUNCH_NO_PROMPT}) != 0) {
    Finish(sink.out, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
    return Logged(client, "elevated launch", sink.out);
  }
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "elevated launch", sink.out);
  QUOR_TUNNEL* made = NewTunnel(client, sink.out);
  if (made == nullptr) return sink.out->result;
  // The launch is given the whole record, where ConnectService gets only the place for the pipe,
  // because an elevated tunnel has a worker process to keep track of as well.
  if (quor::client::LaunchElevatedWorker(*client, worker_path, flags, DeadlineAfter(timeout_ms),
                                         made, sink.out) != QUOR_OK) {
    QuorTunnelClose(made);
  } else {
    *tunnel = made;
  }
  return Logged(client, "elevated launch", sink.out);
}

QUOR_RESULT QuorTunnelSendRequest(QUOR_TUNNEL* tunnel, const QUOR_TUNNEL_REQUEST* request,
                                  uint32_t timeout_ms, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (tunnel == nullptr || request == nullptr) return NullArgument(sink.out);
  // Taken before the request is prepared, so the time spent on preparing counts against the
  // caller's timeout.
  uint64_t deadline = DeadlineAfter(timeout_ms);
  quor::client::PreparedRequest prepared;
  // A connection carries one request: it must be connected and must not have had one yet. This is
  // tested first, so a second send is reported as a wrong state even with a timeout of 0.
  if (tunnel->state != QUOR_TUNNEL::State::Connected ||
      tunnel->request != QUOR_TUNNEL::Request::None) {
    Finish(sink.out, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_WRONG_STATE);
  } else if (ZeroTimeout(timeout_ms, sink.out)) {
    // Nothing written: the connection may still carry a request.
  } else if (quor::client::PrepareTunnelRequest(*tunnel->client, *request, &prepared, sink.out) ==
             QUOR_OK) {
    // The return value is not needed: the outcome is in the status, which Logged returns.
    quor::client::WriteTunnelRequest(*tunnel, prepared, deadline, sink.out);
  }
  return Logged(tunnel->client, "send tunnel request", sink.out);
}

QUOR_RESULT QuorTunnelReadStatus(QUOR_TUNNEL* tunnel, uint32_t timeout_ms, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (tunnel == nullptr) return NullArgument(sink.out);
  // A timeout of 0 is let through on purpose and asks only for what is there already.
  quor::client::ReadTunnelStatus(*tunnel, DeadlineAfter(timeout_ms), sink.out);
  return Logged(tunnel->client, "tunnel status", sink.out);
}

QUOR_RESULT QuorTunnelViaService(QUOR_CLIENT* client, const QUOR_TUNNEL_REQUEST* request,
                                 uint32_t flags, uint32_t timeout_ms, QUOR_TUNNEL** tunnel,
                                 QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || request == nullptr || tunnel == nullptr) return NullArgument(sink.out);
  *tunnel = nullptr;
  // One deadline for the whole call: with a timeout of 5000 ms and a connection that took 3000,
  // about 2000 remain for writing the request and reading the answer.
  uint64_t deadline = DeadlineAfter(timeout_ms);
  quor::client::PreparedRequest prepared;
  // Everything that can be refused locally is refused here, before a record or a connection
  // exists.
  if (RefuseUnsendable(*client, *request, flags, QUOR_CONNECT_START_SERVICE, timeout_ms, &prepared,
                       sink.out) != QUOR_OK) {
    return Logged(client, "tunnel through the service", sink.out);
  }
  QUOR_TUNNEL* made = NewTunnel(client, sink.out);
  if (made == nullptr) return sink.out->result;
  // When the connection fails, its error stays in the status and falls through to the close below.
  if (quor::client::ConnectService(*client, flags, deadline, &made->pipe, sink.out) == QUOR_OK) {
    RequestAndStatus(*made, prepared, deadline, sink.out);
  }
  // Success is QUOR_TUNNEL_RUNNING here, not QUOR_OK. With a refusal, a timeout or a broken answer
  // the connection is closed again, so the caller has a tunnel to close only when the result says
  // that it runs.
  if (sink.out->result == QUOR_TUNNEL_RUNNING) {
    *tunnel = made;
  } else {
    QuorTunnelClose(made);
  }
  return Logged(client, "tunnel through the service", sink.out);
}

QUOR_RESULT QuorTunnelElevated(QUOR_CLIENT* client, const QUOR_TUNNEL_REQUEST* request,
                               const QUOR_WCHAR* worker_path, uint32_t flags, uint32_t timeout_ms,
                               QUOR_TUNNEL** tunnel, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || request == nullptr || tunnel == nullptr) return NullArgument(sink.out);
  *tunnel = nullptr;
  uint64_t deadline = DeadlineAfter(timeout_ms);
  quor::client::PreparedRequest prepared;
  // Checked before the launch, so that the user does not see an administrator prompt for a request
  // that could never be sent.
  if (RefuseUnsendable(*client, *request, flags, QUOR_LAUNCH_NO_PROMPT, timeout_ms, &prepared,
                       sink.out) != QUOR_OK) {
    return Logged(client, "elevated tunnel", sink.out);
  }
  QUOR_TUNNEL* made = NewTunnel(client, sink.out);
  if (made == nullptr) return sink.out->result;
  if (quor::client::LaunchElevatedWorker(*client, worker_path, flags, deadline, made, sink.out) !=
      QUOR_OK) {
    // No request went out, so there is no answer to keep and no exit code is collected: the
    // launch's own status is the result.
    QuorTunnelClose(made);
    return Logged(client, "elevated tunnel", sink.out);
  }
  RequestAndStatus(*made, prepared, deadline, sink.out);
  if (sink.out->result == QUOR_TUNNEL_RUNNING) {
    *tunnel = made;
    return Logged(client, "elevated tunnel", sink.out);
  }
  // The worker ends once its pipe is gone: close it, then collect the exit code.
  QUOR_STATUS outcome = *sink.out;
  // The clean-up calls fill a status too. They get this one, so that the worker's answer, saved in
  // outcome, is not overwritten by how the clean-up went.
  QUOR_STATUS scratch;
  ResetStatus(&scratch);
  // Ends the connection but keeps the record, which WorkerExitCode still needs.
  quor::client::EndTunnel(*made, QUOR_END_BY_CLOSE, &scratch);
  uint32_t code = 0;
  // Uses what is left of the call's own deadline. If the worker has not ended by then, the outcome
  // goes out without an exit code, and the original error is still the result.
  if (quor::client::WorkerExitCode(*made, deadline, &code, &scratch) == QUOR_OK) {
    outcome.worker_exited = 1;
    outcome.worker_exit_code = code;
  }
  // Only after the exit code has been read, since this frees the record.
  QuorTunnelClose(made);
  *sink.out = outcome;
  return Logged(client, "elevated tunnel", sink.out);
}

QUOR_RESULT QuorTunnelWait(QUOR_TUNNEL* tunnel, uint32_t timeout_ms, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (tunnel == nullptr) return NullArgument(sink.out);
  // A timeout of 0 polls: the tunnel is looked at once and QUOR_TIMEOUT means that it has not
  // ended.
  quor::client::WaitForTunnelEnd(*tunnel, DeadlineAfter(timeout_ms), sink.out);
  return LoggedWait(tunnel->client, "tunnel wait", sink.out);
}

QUOR_RESULT QuorTunnelEnd(QUOR_TUNNEL* tunnel, QUOR_TUNNEL_END how, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (tunnel == nullptr) return NullArgument(sink.out);
  // Ending does not free the record: the exit code can still be asked for afterwards, and
  // QuorTunnelClose is still due.
  quor::client::EndTunnel(*tunnel, how, sink.out);
  return Logged(tunnel->client, "end tunnel", sink.out);
}

QUOR_RESULT QuorTunnelWorkerExitCode(QUOR_TUNNEL* tunnel, uint32_t timeout_ms, uint32_t* exit_code,
                                     QUOR_STATUS* status) {
  StatusSink sink(status);
  if (tunnel == nullptr) return NullArgument(sink.out);
  quor::client::WorkerExitCode(*tunnel, DeadlineAfter(timeout_ms), exit_code, sink.out);
  return LoggedWait(tunnel->client, "tunnel worker exit", sink.out);
}

// Also the way out for records whose connection or launch failed, so ReleaseTunnel has to cope
// with a tunnel that has an end event but never got a pipe or a worker. The pointer is dead
// afterwards, while NULL is accepted and does nothing.
void QuorTunnelClose(QUOR_TUNNEL* tunnel) {
  if (tunnel == nullptr) return;
  quor::client::ReleaseTunnel(*tunnel);
  delete tunnel;
}

QUOR_RESULT QuorTunnelWaitHandle(QUOR_TUNNEL* tunnel, void** handle) {
  // The call has no status parameter; this one only serves TunnelWaitHandle, and the caller sees
  // nothing but the result. No log line is written either.
  QUOR_STATUS status;
  ResetStatus(&status);
  if (tunnel == nullptr || handle == nullptr) return QUOR_INVALID_ARGUMENT;
  *handle = nullptr;
  return quor::client::TunnelWaitHandle(*tunnel, handle, &status);
}

QUOR_RESULT QuorFirewallRequest(QUOR_CLIENT* client, const char* const* tokens, size_t count,
                                uint32_t flags, uint32_t timeout_ms, QUOR_FIREWALL_REPLY* reply,
                                QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || reply == nullptr) return NullArgument(sink.out);
  // Refused before the reply is touched: after bad flags its fields still hold what the caller had
  // in them.
  if ((flags & ~uint32_t{QUOR_CONNECT_START_SERVICE}) != 0) {
    Finish(sink.out, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_BAD_FLAGS);
    return Logged(client, "firewall request", sink.out);
  }
  // Cleared one by one and not as a whole, because the reply also brings the caller's own fields,
  // which must survive.
  reply->status = 0;
  reply->exit_code = 0;
  reply->output_length = 0;
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "firewall request", sink.out);
  reply->exit_code = 0;
  reply->output_length = 0;
  // tokens and count are passed on unchecked; a refusal of them comes back through the status.
  quor::client::SendFirewallRequest(*client, tokens, count, flags, DeadlineAfter(timeout_ms), reply,
                                    sink.out);
  return Logged(client, "firewall request", sink.out);
}

QUOR_RESULT QuorQueryKillSwitch(QUOR_CLIENT* client, uint32_t timeout_ms, QUOR_KILL_SWITCH* state,
                                QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || state == nullptr) return NullArgument(sink.out);
  // The size must match exactly, and must be checked before the memset below: a caller with a
  // smaller structure would have memory behind it overwritten.
  if (state->size != sizeof(QUOR_KILL_SWITCH)) {
    Finish(sink.out, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_STRUCT_SIZE);
    return Logged(client, "kill switch query", sink.out);
  }
  // Clears all but the size, which therefore has to be the first field: with a 4-byte size in a
  // structure of 24 bytes, 20 bytes from offset 4 are zeroed.
  std::memset(reinterpret_cast<char*>(state) + sizeof state->size, 0,
              sizeof *state - sizeof state->size);
  if (ZeroTimeout(timeout_ms, sink.out)) {
    // Nothing asked.
  } else if (quor::client::QueryKillSwitch(*client, DeadlineAfter(timeout_ms), state, sink.out) !=
             QUOR_OK) {
    // A query that failed midway may have filled some fields. They are zeroed again so that a
    // caller cannot take half an answer for the real state.
    std::memset(reinterpret_cast<char*>(state) + sizeof state->size, 0,
                sizeof *state - sizeof state->size);
  }
  return Logged(client, "kill switch query", sink.out);
}

QUOR_RESULT QuorStandaloneStart(QUOR_CLIENT* client, const QUOR_WCHAR* worker_path,
                                const char* config, size_t config_length, uint32_t flags,
                                uint32_t timeout_ms, QUOR_STANDALONE** standalone,
                                QUOR_STATUS* status) {
  StatusSink sink(status);
  if (client == nullptr || standalone == nullptr) return NullArgument(sink.out);
  *standalone = nullptr;
  if (ZeroTimeout(timeout_ms, sink.out)) return Logged(client, "standalone start", sink.out);
  auto* made = new (std::nothrow) QUOR_STANDALONE;
  if (made == nullptr) return Finish(sink.out, QUOR_SYSTEM_ERROR, quor::os::kErrorNotEnoughMemory);
  // Borrowed like a tunnel's client: the wait and stop calls log through it, so it must outlive
  // the standalone record.
  made->client = client;
  quor::client::StartStandalone(worker_path, config, config_length, flags,
                                DeadlineAfter(timeout_ms), made, sink.out);
  // The worker handle decides, not the result: if the start failed after the process was created,
  // the caller gets the record together with the error and can still wait for the worker or stop
  // it. A caller must therefore look at *standalone even when the result is not QUOR_OK, and close
  // it when it is set.
  if (quor::os::IsValid(made->worker)) {
    *standalone = made;
  } else {
    QuorStandaloneClose(made);
  }
  return Logged(client, "standalone start", sink.out);
}

QUOR_RESULT QuorStandaloneWait(QUOR_STANDALONE* standalone, uint32_t timeout_ms,
                               uint32_t* exit_code, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (standalone == nullptr) return NullArgument(sink.out);
  // Takes a timeout of 0 as a poll, and a wait that runs out is logged as info; the record stays
  // usable for another wait.
  quor::client::WaitStandalone(*standalone, DeadlineAfter(timeout_ms), exit_code, sink.out);
  return LoggedWait(standalone->client, "standalone wait", sink.out);
}

QUOR_RESULT QuorStandaloneStop(QUOR_STANDALONE* standalone, uint32_t timeout_ms,
                               uint32_t* exit_code, QUOR_STATUS* status) {
  StatusSink sink(status);
  if (standalone == nullptr) return NullArgument(sink.out);
  // Unlike the wait, stopping needs time to act in, so 0 is refused and the worker is left
  // running.
  if (ZeroTimeout(timeout_ms, sink.out))
    return Logged(standalone->client, "standalone stop", sink.out);
  // The record outlives the stop, whether it worked or not: QuorStandaloneClose still has to free
  // it.
  quor::client::StopStandalone(*standalone, DeadlineAfter(timeout_ms), exit_code, sink.out);
  return Logged(standalone->client, "standalone stop", sink.out);
}

// Also called by QuorStandaloneStart for a record that never got a worker, so ReleaseStandalone
// must accept one without a valid handle.
void QuorStandaloneClose(QUOR_STANDALONE* standalone) {
  if (standalone == nullptr) return;
  quor::client::ReleaseStandalone(*standalone);
  delete standalone;
}

}  // extern "C"
