// What a report says about when and where it was made: the wall clock in UTC and the version of
// Windows the system reports about itself.
#pragma once

#include <cstdint>

namespace quor::os {

struct UtcTime {
  uint16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  uint16_t milliseconds = 0;
};

// GetSystemTime: now, in UTC, to the millisecond.
UtcTime UtcNow();

// When the system started, in UTC, to the second: GetSystemTimeAsFileTime less
// GetTickCount64, rounded to the nearest second so that two runs on one boot agree.
UtcTime BootTime();

struct WindowsVersion {
  uint32_t major = 0, minor = 0, build = 0;
};

// RtlGetVersion (ntdll), which reports the real version whatever the executable's manifest
// declares (GetVersionExW reports the newest version the manifest names). False when it fails.
bool GetWindowsVersion(WindowsVersion* version);

}  // namespace quor::os
