// The service's body: listens on the service pipe until the stop event is set. Returns the
// service's Win32 exit code (0 after a requested stop).
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor {

uint32_t RunPipeListener(os::Handle stop_event);

}  // namespace quor
