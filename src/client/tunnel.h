// A tunnel once its pipe is connected: the request written (the configuration from memory, the
// geo data streamed from files or from memory), the status byte read, the run watched and
// ended.
#pragma once

#include <cstdint>
#include <memory>

#include "client/client_context.h"
#include "client/wire.h"

namespace quor::client {

// One geo payload: a file streamed from disk, or bytes in memory.
struct GeoSource {
  os::Handle file = os::kNoHandle;
  const uint8_t* data = nullptr;
  uint64_t length = 0;
  GeoSource() = default;
  GeoSource(const GeoSource&) = delete;
  GeoSource& operator=(const GeoSource&) = delete;
  ~GeoSource();
};

// A request the library has checked, its geo files open: all that can refuse it without the
// other end has been done, so a connection is opened only for a request that will be sent.
struct PreparedRequest {
  const QUOR_TUNNEL_REQUEST* request = nullptr;
  GeoSource geoip, geosite;
  std::unique_ptr<uint8_t[]> buffer;  // one piece of a streamed file
  uint8_t header[kTunnelHeaderSize] = {};
};

// Checks the request and opens its files: QUOR_OK, or QUOR_INVALID_ARGUMENT / QUOR_FILE_ERROR
// with nothing left open.
QUOR_RESULT PrepareTunnelRequest(const QUOR_CLIENT& client, const QUOR_TUNNEL_REQUEST& request,
                                 PreparedRequest* prepared, QUOR_STATUS* status);
// Writes a prepared request, every write before `deadline`. QUOR_FAULT_WRONG_STATE once a
// request was written on this connection, wholly or in part: a second one would follow it.
QUOR_RESULT WriteTunnelRequest(QUOR_TUNNEL& tunnel, PreparedRequest& prepared, uint64_t deadline,
                               QUOR_STATUS* status);
QUOR_RESULT ReadTunnelStatus(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status);
QUOR_RESULT WaitForTunnelEnd(QUOR_TUNNEL& tunnel, uint64_t deadline, QUOR_STATUS* status);
QUOR_RESULT EndTunnel(QUOR_TUNNEL& tunnel, QUOR_TUNNEL_END how, QUOR_STATUS* status);
QUOR_RESULT WorkerExitCode(QUOR_TUNNEL& tunnel, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
// The tunnel's end event as the API hands it out; WRONG_STATE before the status was read.
QUOR_RESULT TunnelWaitHandle(QUOR_TUNNEL& tunnel, void** handle, QUOR_STATUS* status);
// Closes whatever the tunnel holds; the record itself stays the caller's.
void ReleaseTunnel(QUOR_TUNNEL& tunnel);

}  // namespace quor::client
