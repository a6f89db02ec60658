// Polling a waitable object's state without blocking.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kWaitObject0 = 0;
inline constexpr uint32_t kWaitTimeout = 258;
inline constexpr uint32_t kWaitFailed = 0xFFFFFFFF;

// WaitForSingleObject(handle, 0): kWaitTimeout while the object is not signalled (a process
// still runs), kWaitObject0 once it is, kWaitFailed for a bad handle.
uint32_t PollObject(Handle handle);

}  // namespace quor::os
