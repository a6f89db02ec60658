// The version 1 handshake from the client's side: its own pipe, made so that nobody else can
// stand in for it or reach it, the worker started elevated, and the connection awaited and
// checked to come from that worker.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"

namespace quor::client {

// "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;<user>)": only the current user, SYSTEM and
// Administrators may open the pipe. False when it does not fit.
bool ComposeV1PipeSddl(const uint8_t* user_sid, std::size_t sid_size, char16_t* sddl,
                       std::size_t capacity);

// A SID in its text form (S-1-5-21-...); false when it does not fit or is not a SID.
bool FormatSid(const uint8_t* sid, std::size_t size, char16_t* text, std::size_t capacity);

// On QUOR_OK `tunnel` holds the connected pipe and the worker's process.
QUOR_RESULT LaunchElevatedWorker(QUOR_CLIENT& client, const QUOR_WCHAR* worker_path, uint32_t flags,
                                 uint64_t deadline, QUOR_TUNNEL* tunnel, QUOR_STATUS* status);

}  // namespace quor::client
