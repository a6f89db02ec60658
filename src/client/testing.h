// Test paths only (quorctl's options that play the service's part or shape broken requests):
// never used by the example or the guide, and not part of quorclient.h.
#pragma once

#include "client/client_context.h"

namespace quor::client {

// Another pipe than \\.\pipe\quor-tunnel, served by whoever the test chose: its server is not
// checked. False when the name does not fit.
bool UseUncheckedServicePipe(QUOR_CLIENT* client, const char16_t* name);

// Tunnel requests go out with these header fields and extra bytes, unchecked.
void ShapeRequests(QUOR_CLIENT* client, const RequestShape& shape);

// Version 1 launches use these argument parts.
void ShapeLaunches(QUOR_CLIENT* client, const LaunchShape& shape);

// Drops the client's service-manager handles unclosed: for tests whose fake world was reset
// under a client that lives on, where they name nothing.
void ForgetServiceLink(QUOR_CLIENT* client);

// The pipe of a connected tunnel, for tests that write on it what no client would.
os::Handle TunnelPipe(const QUOR_TUNNEL* tunnel);
// The worker process of a version 1 tunnel (kNoHandle through the service).
os::Handle TunnelWorker(const QUOR_TUNNEL* tunnel);
// The process id of a standalone run's worker.
uint32_t StandaloneWorkerPid(const QUOR_STANDALONE* standalone);

}  // namespace quor::client
