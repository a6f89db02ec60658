// Moving bytes on a client's pipe: whole writes in 1 MiB pieces, and reads that wait for
// bytes (or the other end's close, or the worker's end) until a deadline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "client/client_context.h"
#include "os/types.h"

namespace quor::client {

// What the library reads from a geo file at once, and the out buffer of its own pipe.
inline constexpr uint32_t kChunkSize = 1048576;
// What one pipe write carries: the worker reads 64 KiB at a time, and under Wine a read that
// takes part of a larger pending write costs more than one that takes a whole one
// (scripts/bench tunnel).
inline constexpr uint32_t kWritePiece = 65536;

// Every byte, in pieces of at most kWritePiece, before `deadline` (UINT64_MAX: none).
// QUOR_CONNECTION_CLOSED when the other end closed or stopped reading, QUOR_TIMEOUT when it
// did not take the bytes in time, QUOR_SYSTEM_ERROR for any other failure.
QUOR_RESULT WriteAll(os::Handle pipe, const void* data, std::size_t size, QUOR_STATUS* status,
                     uint64_t deadline = UINT64_MAX);

enum class Arrival { Data, Closed, Timeout, Failed };

// Waits in one read until bytes arrive (at most `capacity` of them, their count in `*got`),
// the other end closes, the deadline passes, or (when `worker` is given) that process ends
// with nothing left to read. No polling: the read, the worker and the deadline are waited for
// together. Failed leaves the error in LastError().
Arrival ReceiveSome(os::Handle pipe, uint64_t deadline, os::Handle worker, void* buffer,
                    uint32_t capacity, uint32_t* got);

// Whether a failed transfer's error means that the other end has gone.
bool IsPeerGone(uint32_t error);

}  // namespace quor::client
