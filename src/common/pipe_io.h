// The pipe I/O pattern shared by every pipe reader: peek for waiting bytes, sleep a poll
// interval when none wait, otherwise one overlapped read of at most what waits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "os/types.h"

namespace quor {

enum class PipeStep { Read, NothingWaiting, Failed };

// One turn: a failed peek, a failed read or a read of 0 bytes is Failed.
PipeStep ReadWaitingBytes(os::Handle pipe, uint8_t* buffer, uint32_t count, uint32_t* got);

// Reads exactly `count` bytes before the GetTickCount64 value `deadline`, polling every
// `poll_ms` while none wait. With a `peer` process, each turn also fails once that process has
// ended (or cannot be waited on); with a `cancel` event, once that event is set (or cannot be
// waited on). A count of 0 succeeds at once.
bool ReadExactWithin(os::Handle pipe, void* buffer, std::size_t count, uint64_t deadline,
                     uint32_t poll_ms, const os::Handle* peer = nullptr,
                     os::Handle cancel = os::kNoHandle);

// One overlapped write; true only when all `count` bytes went out.
bool WriteAll(os::Handle pipe, const void* data, uint32_t count);

}  // namespace quor
