// The service's body: keeps one instance of the service pipe listening, serves each connected
// client in turn, reaps the tunnel worker as soon as it ends, and on a stop request stops the
// worker and ends. Returns the service's Win32 exit code (0 after a requested stop).
#pragma once

#include <cstdint>

#include "os/types.h"
#include "protocol/pipe_names.h"

namespace quor {

inline constexpr uint32_t kServicePipeBufferSize = 65536;
inline constexpr uint32_t kListenerStopHintMs = 20000;

uint32_t RunPipeListener(os::Handle stop_event);

}  // namespace quor
