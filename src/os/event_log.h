// The Windows Event Log as the service reports to it: an event source registered by name,
// events with strings, and the source closed again.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

// RegisterEventSourceW on the local computer. kNoHandle on failure. Close it with
// CloseEventSource, never with CloseHandle.
Handle OpenEventSource(const char16_t* source);

// ReportEventW with no user SID and no binary data: `count` NUL-terminated strings.
bool ReportEventStrings(Handle source, uint16_t type, uint16_t category, uint32_t event_id,
                        const char16_t* const* strings, uint16_t count);

// DeregisterEventSource. kNoHandle is ignored.
bool CloseEventSource(Handle source);

}  // namespace quor::os
