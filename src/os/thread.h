// Threads of this process, and waiting on an object with a time limit.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kInfinite = 0xFFFFFFFF;

using ThreadRoutine = uint32_t (*)(void* parameter);

// CreateThread with the default stack and security; kNoHandle on failure.
Handle StartThread(ThreadRoutine routine, void* parameter);

// WaitForSingleObject: kWaitObject0, kWaitTimeout or kWaitFailed (object_wait.h).
uint32_t WaitForObject(Handle handle, uint32_t timeout_ms);

}  // namespace quor::os
