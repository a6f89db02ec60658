#include "client/service_link.h"

#include <mutex>

#include "os/client_os.h"
#include "os/clock.h"
#include "os/pipe_peer.h"
#include "os/service_config.h"

namespace quor::client {
namespace {

constexpr uint32_t kRpcServerUnavailable = 1722;
constexpr uint32_t kRpcServerTooBusy = 1723;
constexpr uint32_t kRpcCallFailed = 1726;
constexpr uint32_t kErrorServiceDatabaseLocked = 1055;

// Compared with `info->state`, which ReadState copies from the manager unmapped, so these values
// must equal the manager's own state numbers.
constexpr uint32_t kServiceRunning = QUOR_SERVICE_RUNNING;
constexpr uint32_t kServiceStopped = QUOR_SERVICE_STOPPED;

// Failures of the service manager that a moment later may not recur: the manager's RPC server
// busy or briefly unreachable, the database locked by a start elsewhere, and an invalid handle,
// which Wine reports for status queries of one process's threads that overlap (the handle is
// reopened before the next try, in case it has really gone bad).
bool IsTransient(uint32_t error) {
  switch (error) {
    case os::kErrorInvalidHandle:
    case kRpcServerUnavailable:
    case kRpcServerTooBusy:
    case kRpcCallFailed:
    case kErrorServiceDatabaseLocked:
      return true;
    default:
      return false;
  }
}

void CloseLink(ServiceLink& link) {
  os::CloseServiceEntry(link.service);
  link.service = os::kNoScHandle;
  os::CloseServiceEntry(link.manager);
  link.manager = os::kNoScHandle;
  link.can_start = false;
}

// The link's handles, opened as needed (with SERVICE_START when `start` asks for it). On a
// failure: the error in `*error`, and whether the service could not be opened at all
// (`*not_installed`) or the manager could not.
bool OpenLink(ServiceLink& link, bool start, uint32_t* error, bool* not_installed) {
  *not_installed = false;
  if (link.manager == os::kNoScHandle) {
    link.manager = os::OpenServiceManager(os::kScManagerConnect);
    if (link.manager == os::kNoScHandle) {
      *error = os::LastError();
      return false;
    }
  }
  if (link.service != os::kNoScHandle && (link.can_start || !start)) return true;
  os::CloseServiceEntry(link.service);
  link.can_start = false;
  uint32_t access = os::kServiceQueryStatus | (start ? os::kScServiceStart : 0);
  link.service = os::OpenServiceEntry(link.manager, kServiceName, access);
  if (link.service == os::kNoScHandle) {
    *error = os::LastError();
    // A manager handle gone bad fails the open with 6: that is the manager's, not the service's.
    *not_installed = *error != os::kErrorInvalidHandle && !IsTransient(*error);
    return false;
  }
  link.can_start = start;
  return true;
}

// Runs `call` on the client's service handle (with `start`: on handles of its own, opened with
// SERVICE_START), retrying transient failures (the handles closed, to be opened afresh) with a
// pause that doubles from kTransientFirstPauseMs, until the deadline and at most `retry_ms`.
// QUOR_OK when the call succeeded; `failed` with the error when it failed otherwise;
// QUOR_SERVICE_NOT_INSTALLED when the service cannot be opened; QUOR_SYSTEM_ERROR when the manager
// cannot be.
template <typename Call>
QUOR_RESULT OnService(const QUOR_CLIENT& client, bool start, uint64_t deadline, QUOR_RESULT failed,
                      QUOR_STATUS* status, Call call, uint32_t retry_ms = kTransientRetryMs) {
  const uint64_t give_up = DeadlineAfter(retry_ms);
  const uint64_t retry_until = deadline < give_up ? deadline : give_up;
  uint32_t pause = kTransientFirstPauseMs;
  ServiceLink& link = client.service_link;
  for (;;) {
    uint32_t error = 0;
    QUOR_RESULT result = failed;
    if (start) {
      // StartServiceW returns only once the service's process has started: on handles of its
      // own, so that no other thread's call on the client waits behind it.
      ServiceLink own;
      bool not_installed = false;
      if (!OpenLink(own, true, &error, &not_installed)) {
        result = not_installed ? QUOR_SERVICE_NOT_INSTALLED : QUOR_SYSTEM_ERROR;
      } else if (call(own.service)) {
        CloseLink(own);
        return QUOR_OK;
      } else {
        error = os::LastError();
      }
      CloseLink(own);
    } else {
      std::lock_guard<std::mutex> hold(link.lock);
      bool not_installed = false;
      if (!OpenLink(link, false, &error, &not_installed)) {
        result = not_installed ? QUOR_SERVICE_NOT_INSTALLED : QUOR_SYSTEM_ERROR;
      } else if (call(link.service)) {
        return QUOR_OK;
      } else {
        error = os::LastError();
      }
      if (IsTransient(error)) CloseLink(link);
    }
    uint32_t left = Remaining(retry_until);
    if (!IsTransient(error) || left == 0) return Finish(status, result, error);
    os::Sleep(left < pause ? left : pause);
    pause = pause * 2 > kTransientMaxPauseMs ? kTransientMaxPauseMs : pause * 2;
  }
}

QUOR_RESULT ReadState(const QUOR_CLIENT& client, uint64_t deadline, QUOR_SERVICE_INFO* info,
                      QUOR_STATUS* status, uint32_t retry_ms = kTransientRetryMs) {
  os::ServiceProcessStatus state;
  QUOR_RESULT result = OnService(
      client, false, deadline, QUOR_SYSTEM_ERROR, status,
      [&state](os::ScHandle service) { return os::QueryServiceProcess(service, &state); },
      retry_ms);
  if (result != QUOR_OK) return result;
  info->state = state.current_state;
  info->process_id = state.current_state == kServiceStopped ? 0 : state.process_id;
  return QUOR_OK;
}

QUOR_RESULT StartAndAwait(const QUOR_CLIENT& client, uint64_t deadline, QUOR_SERVICE_INFO* info,
                          QUOR_STATUS* status) {
  QUOR_RESULT result = ReadState(client, deadline, info, status);
  if (result != QUOR_OK || info->state == kServiceRunning) return result;
  result = OnService(
      client, true, deadline, QUOR_SERVICE_NOT_STARTABLE, status, [](os::ScHandle service) {
        return os::StartServiceEntry(service) || os::LastError() == os::kErrorServiceAlreadyRunning;
      });
  if (result != QUOR_OK) return result;
  for (;;) {
    result = ReadState(client, deadline, info, status);
    if (result != QUOR_OK || info->state == kServiceRunning) return result;
    if (info->state == kServiceStopped) return Finish(status, QUOR_SERVICE_NOT_STARTABLE);
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT);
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

// Closes the client's service handle when a call is done (the manager's stays open): an open
// handle to the service keeps a deleted registration marked for deletion, so a client that
// kept one while it runs would make an upgrade's new registration fail with 1072.
class ServiceHandleRelease {
 public:
  explicit ServiceHandleRelease(const QUOR_CLIENT& client) : link_(client.service_link) {}
  ServiceHandleRelease(const ServiceHandleRelease&) = delete;
  ServiceHandleRelease& operator=(const ServiceHandleRelease&) = delete;
  ~ServiceHandleRelease() {
    std::lock_guard<std::mutex> hold(link_.lock);
    os::CloseServiceEntry(link_.service);
    link_.service = os::kNoScHandle;
    link_.can_start = false;
  }

 private:
  ServiceLink& link_;
};

}  // namespace

QUOR_RESULT QueryService(const QUOR_CLIENT& client, QUOR_SERVICE_INFO* info, QUOR_STATUS* status) {
  ServiceHandleRelease release(client);
  QUOR_RESULT result = ReadState(client, UINT64_MAX, info, status);
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

QUOR_RESULT StartService(const QUOR_CLIENT& client, uint64_t deadline, QUOR_SERVICE_INFO* info,
                         QUOR_STATUS* status) {
  ServiceHandleRelease release(client);
  QUOR_RESULT result = StartAndAwait(client, deadline, info, status);
  return result == QUOR_OK ? Finish(status, QUOR_OK) : result;
}

void CloseServiceLink(QUOR_CLIENT& client) {
  std::lock_guard<std::mutex> hold(client.service_link.lock);
  CloseLink(client.service_link);
}

QUOR_RESULT ConnectService(const QUOR_CLIENT& client, uint32_t flags, uint64_t deadline,
                           os::Handle* pipe, QUOR_STATUS* status) {
  ServiceHandleRelease release(client);
  *pipe = os::kNoHandle;
  QUOR_SERVICE_INFO info{};
  if (client.check_service_peer || (flags & QUOR_CONNECT_START_SERVICE) != 0) {
    QUOR_RESULT result = (flags & QUOR_CONNECT_START_SERVICE) != 0
                             ? StartAndAwait(client, deadline, &info, status)
                             : ReadState(client, deadline, &info, status);
    if (result != QUOR_OK) return result;
    if (info.state != kServiceRunning) return Finish(status, QUOR_SERVICE_NOT_RUNNING);
  }

  os::Handle opened = os::kNoHandle;
  QUOR_RESULT result = OpenPipe(client.service_pipe, deadline, &opened, status);
  if (result != QUOR_OK) return result;
  if (client.check_service_peer) {
    // The configuration holds the user's server credentials: it goes only to the service.
    uint32_t server = 0;
    if (!os::QueryPipeServerProcessId(opened, &server)) {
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
    // Retried only briefly: the connection is open meanwhile, and the service takes one silent
    // for 2000 ms for a tunnel request.
    if (ReadState(client, deadline, &info, status, kOpenConnectionRetryMs) != QUOR_OK) {
      os::CloseHandle(opened);
      return status->result;
    }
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
