/*
 * Asks the service manager for the tunnel service's state and process id, starts it on demand, and
 * opens a client connection to its named pipe. The public functions take the same path: open the
 * manager and the service entry, read or await the state, then finish `status`. Connecting adds a
 * retry loop for the pipe and, where the client wants the check, compares the pipe's server
 * process with the manager's answers from before and after the open. Deadlines are absolute, so
 * successive waits share one budget.
 */
#include "client/service_link.h"

#include "os/client_os.h"
#include "os/clock.h"
#include "os/pipe_peer.h"
#include "os/service_config.h"

namespace quor::client {
namespace {

// Compared with `info->state`, which ReadState copies from the manager unmapped, so these values
// must equal the manager's own state numbers.
constexpr uint32_t kServiceRunning = QUOR_SERVICE_RUNNING;
constexpr uint32_t kServiceStopped = QUOR_SERVICE_STOPPED;

// The service's manager handle and its own, released together.
struct ServiceHandles {
  os::ScHandle manager = os::kNoScHandle;
  os::ScHandle service = os::kNoScHandle;
  ~ServiceHandles() {
    os::CloseServiceEntry(service);
    os::CloseServiceEntry(manager);
  }
};

// A failure at the second step leaves the manager handle in `handles`, whose destructor closes it,
// so callers can return at once. `access` applies to the service entry alone.
QUOR_RESULT OpenTunnelService(uint32_t access, ServiceHandles* handles, QUOR_STATUS* status) {
  handles->manager = os::OpenServiceManager(os::kScManagerConnect);
  if (handles->manager == os::kNoScHandle) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  handles->service = os::OpenServiceEntry(handles->manager, kServiceName, access);
  if (handles->service == os::kNoScHandle) {
    return FinishWithLastError(status, QUOR_SERVICE_NOT_INSTALLED);
  }
  return QUOR_OK;
}

// On success `status` is left untouched, so callers finish it themselves. A stopped service gets
// process id 0, which ConnectService does not accept as a peer.
QUOR_RESULT ReadState(os::ScHandle service, QUOR_SERVICE_INFO* info, QUOR_STATUS* status) {
  os::ServiceProcessStatus state;
  if (!os::QueryServiceProcess(service, &state)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  info->state = state.current_state;
  info->process_id = state.current_state == kServiceStopped ? 0 : state.process_id;
  return QUOR_OK;
}

QUOR_RESULT StartAndAwait(os::ScHandle service, uint64_t deadline, QUOR_SERVICE_INFO* info,
                          QUOR_STATUS* status) {
  QUOR_RESULT result = ReadState(service, info, status);
  if (result != QUOR_OK || info->state == kServiceRunning) return result;
  // Another caller may have started the service since the state was read: that error counts as
  // success, and the loop waits for RUNNING as usual.
  if (!os::StartServiceEntry(service) && os::LastError() != os::kErrorServiceAlreadyRunning) {
    return FinishWithLastError(status, QUOR_SERVICE_NOT_STARTABLE);
  }
  for (;;) {
    result = ReadState(service, info, status);
    if (result != QUOR_OK || info->state == kServiceRunning) return result;
    if (info->state == kServiceStopped) return Finish(status, QUOR_SERVICE_NOT_STARTABLE);
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT);
    // With 30 ms left the sleep is 30, not 50, and the state is read once more before a timeout is
    // reported.
    os::Sleep(left < kServiceStartPollMs ? left : kServiceStartPollMs);
  }
}

// Opens the pipe, waiting out busy and briefly missing instances until the deadline.
QUOR_RESULT OpenPipe(const char16_t* name, uint64_t deadline, os::Handle* pipe,
                     QUOR_STATUS* status) {
  for (;;) {
    *pipe = os::OpenServicePipeClient(name);
    if (os::IsValid(*pipe)) return QUOR_OK;
    uint32_t error = os::LastError();
    if (error != os::kErrorPipeBusy && error != os::kErrorFileNotFound) {
      return Finish(status, QUOR_SYSTEM_ERROR, error);
    }
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT, error);
    if (error == os::kErrorFileNotFound) {
      os::Sleep(left < kPipeMissingRetryMs ? left : kPipeMissingRetryMs);
    } else if (!os::WaitForPipeInstance(name, left)) {
      // Measured afresh, since the wait may have used up time: with 4 ms left the pause is 4, with
      // none the loop makes one last attempt to open.
      uint32_t rest = Remaining(deadline);
      if (rest > 0) os::Sleep(rest < kPipeWaitFailedRetryMs ? rest : kPipeWaitFailedRetryMs);
    }
  }
}

}  // namespace

QUOR_RESULT QueryService(const QUOR_CLIENT& /*client*/, QUOR_SERVICE_INFO* info,
                         QUOR_STATUS* status) {
  ServiceHandles handles;
  QUOR_RESULT result = OpenTunnelService(os::kServiceQueryStatus, &handles, status);
  if (result != QUOR_OK) return result;
  result = ReadState(handles.service, info, status);
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT StartService(const QUOR_CLIENT& /*client*/, uint64_t deadline, QUOR_SERVICE_INFO* info,
                         QUOR_STATUS* status) {
  ServiceHandles handles;
  QUOR_RESULT result =
      OpenTunnelService(os::kServiceQueryStatus | os::kScServiceStart, &handles, status);
  if (result != QUOR_OK) return result;
  result = StartAndAwait(handles.service, deadline, info, status);
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT ConnectService(const QUOR_CLIENT& client, uint32_t flags, uint64_t deadline,
                           os::Handle* pipe, QUOR_STATUS* status) {
  *pipe = os::kNoHandle;
  ServiceHandles handles;
  QUOR_SERVICE_INFO info{};
  if (client.check_service_peer || (flags & QUOR_CONNECT_START_SERVICE) != 0) {
    uint32_t access = os::kServiceQueryStatus;
    // The start right is requested for a start alone, so a user who may query but not start the
    // service can still connect.
    if ((flags & QUOR_CONNECT_START_SERVICE) != 0) access |= os::kScServiceStart;
    QUOR_RESULT result = OpenTunnelService(access, &handles, status);
    if (result != QUOR_OK) return result;
    result = (flags & QUOR_CONNECT_START_SERVICE) != 0
                 ? StartAndAwait(handles.service, deadline, &info, status)
                 : ReadState(handles.service, &info, status);
    if (result != QUOR_OK) return result;
    if (info.state != kServiceRunning) return Finish(status, QUOR_SERVICE_NOT_RUNNING);
  }

  // Kept apart from `*pipe` until the checks have passed, so that a failure below leaves the
  // caller with kNoHandle.
  os::Handle opened = os::kNoHandle;
  QUOR_RESULT result = OpenPipe(client.service_pipe, deadline, &opened, status);
  if (result != QUOR_OK) return result;
  if (client.check_service_peer) {
    // The configuration holds the user's server credentials: it goes only to the service.
    uint32_t server = 0;
    if (!os::QueryPipeServerProcessId(opened, &server)) {
      // Recorded before the handle is closed, as closing could replace the last error.
      result = FinishWithLastError(status, QUOR_SYSTEM_ERROR);
      os::CloseHandle(opened);
      return result;
    }
    status->peer_process_id = server;
    status->expected_process_id = info.process_id;
    // Asked again after the open, always: a process that got the id of a service that has
    // stopped meanwhile could serve the pipe under that id. The service must still run, as the
    // same process as before the open, and be the pipe's server.
    const uint32_t before = info.process_id;
    if (ReadState(handles.service, &info, status) != QUOR_OK) {
      os::CloseHandle(opened);
      return status->result;
    }
    // For example, process 400 before the open, 400 at the pipe and 512 now means a restart in
    // between: the connection is refused although the pipe's id matched the first reading.
    if (info.state != kServiceRunning || info.process_id != before || server != before ||
        before == 0) {
      os::CloseHandle(opened);
      return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_UNTRUSTED_PEER);
    }
  }
  *pipe = opened;
  return Finish(status, QUOR_OK);
}

}  // namespace quor::client
