// The fake's wall clock and Windows version.
#pragma once

#include "os/system_info.h"

namespace quor::fake {

// UtcNow answers this until the next Reset() (by default 2026-03-14T15:09:26).
void SetUtcTime(const os::UtcTime& time);
// BootTime answers this (by default 2026-03-14T08:00:00).
void SetBootTime(const os::UtcTime& time);
// GetWindowsVersion answers this (by default 10.0 build 19045); "RtlGetVersion" can be failed.
void SetWindowsVersion(const os::WindowsVersion& version);

}  // namespace quor::fake
