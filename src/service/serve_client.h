// One connected client of the service pipe: admitted only when it is the installed client
// application in a signed-in user's session, then routed by its first bytes to a firewall
// request or to a tunnel worker that takes over the connection.
#pragma once

#include <cstdint>

#include "os/types.h"
#include "service/worker_broker.h"

namespace quor {

inline constexpr uint64_t kRoutingWindowMs = 2000;
inline constexpr uint32_t kRoutingPollMs = 5;

enum class ConnectionRoute { Firewall, Tunnel, Closed };

// Peeks (never reads) until the first 16 bytes are the firewall magic, or a byte differs from
// it, or the peek fails, or 2000 ms have passed: only the whole magic is a firewall request.
// A peek that fails because the client has closed its end before any byte arrived is Closed:
// that is no request (a client's failed call closes connections it opened unused), and taking it
// for a tunnel request would replace the same client's running tunnel. Any other failed peek
// goes down the tunnel path, as does a client that keeps the pipe open and sends nothing.
ConnectionRoute RouteConnection(os::Handle pipe);

// Takes ownership of `pipe`: it is closed on every path before the call returns (the tunnel
// worker keeps its own inherited handle). Answers 'D', 'B' or 'E' itself; nothing after a
// hand-off or on a firewall request. Once `stop_event` (the service's) is set, a tunnel
// connection gets no worker and no byte: it is looked at before a replaced worker's grace and
// again just before the spawn.
void ServeClient(os::Handle pipe, WorkerSlot* slot, os::Handle stop_event);

}  // namespace quor
