// The library's context and the handles it gives out, and the way every operation fills its
// QUOR_STATUS and logs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "os/client_os.h"
#include "os/service_config.h"
#include "os/types.h"
#include "protocol/pipe_names.h"
#include "protocol/service_names.h"
#include "quorclient.h"

namespace quor::client {

inline constexpr std::size_t kPipeNameCapacity = kClientPipeNameCapacity;

// Shapes a tunnel request may take on test paths only: the worker's own refusals need requests
// the library would never build.
struct RequestShape {
  bool as_given = false;  // skip the library's checks of the configuration
  bool has_config_length = false, has_geoip_length = false, has_geosite_length = false;
  uint32_t config_length = 0, geoip_length = 0, geosite_length = 0;  // header fields sent
  const char* extra = nullptr;                                       // bytes sent after the request
  std::size_t extra_length = 0;
};

// Launch details only test paths change.
struct LaunchShape {
  const char* argument = nullptr;  // the whole handshake argument, instead of <pid>:<hex>
  const char* pid = nullptr;       // the pid part, instead of this process's id
  const char* hex = nullptr;       // the 32 hex characters, instead of random ones
};

// The client's handles to the service manager and to the QuorTunnel service (status queries
// only): the manager's opened at the first call that needs it and closed with the client, the
// service's for one call at a time (a handle left open would keep a deleted registration from
// going, and an upgrade from registering the service again); shared by the client's threads
// under the lock (which also keeps one status query of the client's at a time: Wine fails
// queries of one process's threads that overlap), reopened when one has gone bad. A start of the
// service uses handles of its own, opened with the start right for that call.
struct ServiceLink {
  std::mutex lock;
  os::ScHandle manager = os::kNoScHandle;
  os::ScHandle service = os::kNoScHandle;
  bool can_start = false;  // the service handle has SERVICE_START
};

}  // namespace quor::client

struct QUOR_CLIENT {
  QUOR_LOGGER logger = nullptr;
  void* logger_context = nullptr;
  char16_t service_pipe[quor::client::kPipeNameCapacity] = {};
  // Whether the service pipe's server must be the service's process. Off only on test paths
  // that play the service's part themselves.
  bool check_service_peer = true;
  quor::client::RequestShape request_shape;
  quor::client::LaunchShape launch_shape;
  mutable quor::client::ServiceLink service_link;
};

struct QUOR_TUNNEL {
  enum class State { Connected, Running, Ended };
  // How much of the one request a connection carries has been written.
  enum class Request { None, Partial, Whole };
  QUOR_CLIENT* client = nullptr;
  quor::os::Handle pipe = quor::os::kNoHandle;
  quor::os::Handle worker = quor::os::kNoHandle;  // version 1 only
  bool via_service = true;
  State state = State::Connected;
  Request request = Request::None;
  // Set once the tunnel has ended: by the watch's read when the worker lets go of the pipe, or
  // by this side when it ends the exchange itself. Made with the record, before any connection.
  quor::os::Handle ended = quor::os::kNoHandle;
  // The read left pending on the pipe from 'R' on, and what it saw last.
  quor::os::PipeWatch watch;
  quor::os::WatchState watch_state = quor::os::WatchState::Pending;
  bool end_byte_sent = false;
  // QuorTunnelEnd may run on another thread than QuorTunnelWait: the state, the pipe handle and
  // the watch change only under this lock, which is never held across a wait.
  std::mutex lock;
};

struct QUOR_STANDALONE {
  QUOR_CLIENT* client = nullptr;
  quor::os::Handle worker = quor::os::kNoHandle;
  uint32_t worker_pid = 0;
  // A kill-on-close job holding the worker from before it ran: when the host exits or crashes
  // without QuorStandaloneClose, the system closes this handle and the worker ends with it. Not
  // inheritable, so that no child of the host keeps it open.
  quor::os::Handle job = quor::os::kNoHandle;
};

namespace quor::client {

// Clears the status and sets its result.
void ResetStatus(QUOR_STATUS* status);
// Sets the result, the fault and the Win32 error and returns the result.
QUOR_RESULT Finish(QUOR_STATUS* status, QUOR_RESULT result, uint32_t error = 0,
                   QUOR_FAULT fault = QUOR_FAULT_NONE);
// Finish with the calling thread's last Win32 error.
QUOR_RESULT FinishWithLastError(QUOR_STATUS* status, QUOR_RESULT result);

// Calls the client's logger, if any, with "what: result text (error N)".
void Log(const QUOR_CLIENT* client, QUOR_LOG_LEVEL level, const char* what,
         const QUOR_STATUS& status);

// Time left before `deadline` as a wait time-out: 0 once it has passed.
uint32_t Remaining(uint64_t deadline);
// A deadline `timeout_ms` from now (QUOR_INFINITE: none).
uint64_t DeadlineAfter(uint32_t timeout_ms);

}  // namespace quor::client
