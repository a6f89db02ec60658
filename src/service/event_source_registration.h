// The QuorTunnel event source in the Application log, registered beside the service so that
// Event Viewer and event collectors find the messages of its events in this executable's
// message table.
#pragma once

#include <cstdint>

namespace quor {

// Writes HKLM\<kEventSourceKey>: EventMessageFile and CategoryMessageFile this executable's
// own path, CategoryCount, TypesSupported 7. False with the Win32 error of the write that
// failed.
bool RegisterTunnelEventSource(uint32_t* error);

// Deletes the key; a key that is not there is no failure.
bool RemoveTunnelEventSource(uint32_t* error);

}  // namespace quor
