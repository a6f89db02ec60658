// The tunnel worker modes: one verified client, one checked configuration, one core run.
#pragma once

namespace quor {

// `argument` is argv[2] as given; `version` is the handshake version, 1 or 2.
int RunTunnelWorker(const char* argument, int version);

}  // namespace quor
