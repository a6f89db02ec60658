// "--console-ctrl-c <pid>": delivers Ctrl+C to the console of a standalone worker on behalf of
// the client library. Joining another console resets the joining process's control handlers,
// so this short-lived process joins in the library's caller's place and the caller is never
// touched.
#pragma once

namespace quor {

// Exits with protocol/worker_modes.h's kCtrlC* codes (the usage one with the
// unsupported-invocation message).
int SendConsoleCtrlC(const char* process_id);

}  // namespace quor
