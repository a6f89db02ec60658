// The two launch handshakes that bind a tunnel worker to one client. Both run on a freshly
// initialised session before any other thread exists, print nothing and write nothing on the
// pipe; every handle they obtain is stored in the session the moment it is obtained, so the
// caller's end sequence releases it whatever step failed.
#pragma once

#include "common/worker_session.h"
#include "protocol/pipe_names.h"

namespace quor {

// Version 1: an elevated worker opens the client's own pipe "\\.\pipe\quor-tun-<hex>" and
// proves that its server is the named process, in this worker's Windows session.
bool ConnectClientPipe(WorkerSession* session, const char* argument);

// Version 2: a worker running as the system account takes over the pipe instance, client
// process and cancel event the service handed down by inheritance.
bool AcceptServiceHandoff(WorkerSession* session, const char* argument);

}  // namespace quor
