// The single bytes that end an exchange on a pipe: the tunnel worker's status, the service's
// broker answers, and the firewall replies.
#pragma once

#include <cstdint>

namespace quor {

// Tunnel worker.
inline constexpr uint8_t kStatusRunning = 'R';         // core started
inline constexpr uint8_t kStatusError = 'E';           // anything without a byte of its own
inline constexpr uint8_t kStatusConfigRefused = 'C';   // the configuration policy refused it
inline constexpr uint8_t kStatusFilterConflict = 'W';  // filtering platform in use, retries spent
inline constexpr uint8_t kStatusAdapter = 'A';         // TUN adapter failure, retries spent
inline constexpr uint8_t kStatusTunLibrary = 'L';      // the core could not load its TUN library

// Service broker.
inline constexpr uint8_t kStatusDenied = 'D';       // client not admitted
inline constexpr uint8_t kStatusBusy = 'B';         // another live client holds the tunnel
inline constexpr uint8_t kStatusBrokerError = 'E';  // starting the tunnel worker failed

}  // namespace quor
