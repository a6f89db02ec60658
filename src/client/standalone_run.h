// The standalone core run from the client's side: the worker started with the frame on its
// standard input and a console without a window, and stopped with Ctrl+C in that console. Only
// a process attached to a console can generate the event there, and attaching resets that
// process's control handlers to the one that ends it: a helper, the worker's own image in its
// "--console-ctrl-c" mode, attaches in the caller's place, so the caller is never touched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"

namespace quor::client {

// The frame is written within `deadline`; a worker that has not read it all by then is ended.
QUOR_RESULT StartStandalone(const QUOR_WCHAR* worker_path, const char* config, std::size_t length,
                            uint32_t flags, uint64_t deadline, QUOR_STANDALONE* standalone,
                            QUOR_STATUS* status);
QUOR_RESULT WaitStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
QUOR_RESULT StopStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
// Ends a worker that still runs and closes the handle.
void ReleaseStandalone(QUOR_STANDALONE& standalone);

}  // namespace quor::client
