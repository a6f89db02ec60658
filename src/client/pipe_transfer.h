// Moving bytes on a client's pipe: whole writes in 1 MiB pieces, and waiting for bytes (or
// the other end's close) until a deadline without ever blocking in a read longer than what
// already waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"
#include "os/types.h"

namespace quor::client {

// Under Wine every pipe write is a round trip to the wineserver, which the reader's reads wait
// behind: 16 times fewer writes than in 64 KiB pieces leave it to the reader.
inline constexpr uint32_t kChunkSize = 1048576;
inline constexpr uint32_t kPipePollMs = 5;

// Every byte, in pieces of at most kChunkSize, before `deadline` (UINT64_MAX: none).
// QUOR_CONNECTION_CLOSED when the other end closed or stopped reading, QUOR_TIMEOUT when it
// did not take the bytes in time, QUOR_SYSTEM_ERROR for any other failure.
QUOR_RESULT WriteAll(os::Handle pipe, const void* data, std::size_t size, QUOR_STATUS* status,
                     uint64_t deadline = UINT64_MAX);

enum class Arrival { Data, Closed, Timeout, Failed };

// Waits until bytes wait on the pipe (their count in `*available`), the other end closed, the
// deadline passed, or (when `worker` is given) that process ended with nothing left to read.
// Failed leaves the error in LastError().
Arrival AwaitBytes(os::Handle pipe, uint64_t deadline, os::Handle worker, uint32_t* available);

// Reads what waits, at most `capacity` bytes, into `buffer`; false on a failed or empty read.
bool ReadWaiting(os::Handle pipe, void* buffer, uint32_t available, uint32_t capacity,
                 uint32_t* got);

// Whether a failed transfer's error means that the other end has gone.
bool IsPeerGone(uint32_t error);

}  // namespace quor::client
