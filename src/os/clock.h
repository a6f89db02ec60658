// Time: a monotonic millisecond clock for deadlines, sleeping, and the UTC calendar time that
// records carry.
#pragma once

#include <cstdint>

namespace quor::os {

uint64_t TickCount64();
void Sleep(uint32_t milliseconds);

// GetSystemTime: the current UTC time, to the millisecond.
struct UtcTime {
  uint16_t year = 0;
  uint16_t month = 0;  // 1..12
  uint16_t day = 0;
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;
};
void GetUtcTime(UtcTime* time);

}  // namespace quor::os
