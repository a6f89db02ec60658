// The standalone core run from the client's side: the worker started with the frame on its
// standard input and no console window, and stopped with Ctrl+C through its own console, the
// only way a program outside that console can deliver it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"

namespace quor::client {

QUOR_RESULT StartStandalone(const QUOR_WCHAR* worker_path, const char* config, std::size_t length,
                            uint32_t flags, QUOR_STANDALONE* standalone, QUOR_STATUS* status);
QUOR_RESULT WaitStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
QUOR_RESULT StopStandalone(QUOR_STANDALONE& standalone, uint64_t deadline, uint32_t* exit_code,
                           QUOR_STATUS* status);
// Ends a worker that still runs and closes the handle.
void ReleaseStandalone(QUOR_STANDALONE& standalone);

}  // namespace quor::client
