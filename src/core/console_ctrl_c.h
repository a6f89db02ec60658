// "--console-ctrl-c <pid>": delivers Ctrl+C to the console of a standalone worker on behalf of
// the client library. Joining another console resets the joining process's control handlers,
// so this short-lived process joins in the library's caller's place and the caller is never
// touched.
#pragma once

namespace quor {

// Exit codes: 0 the event was generated; 64 the argument is no process id (with the
// unsupported-invocation message); 69 that process's console cannot be joined (it has none
// yet, or it is gone); 70 ignoring Ctrl+C here or generating the event failed.
int SendConsoleCtrlC(const char* process_id);

}  // namespace quor
