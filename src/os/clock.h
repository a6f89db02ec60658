// Time: a monotonic millisecond clock for deadlines, and sleeping.
#pragma once

#include <cstdint>

namespace quor::os {

uint64_t TickCount64();
void Sleep(uint32_t milliseconds);

}  // namespace quor::os
