// Pipe transfers in the shape the logic uses them: one overlapped operation with a fresh
// manual-reset event, waited with GetOverlappedResult.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

// PeekNamedPipe for the number of bytes waiting; false when the pipe is broken or closed.
bool PeekPipe(Handle pipe, uint32_t* available);

// One overlapped ReadFile of at most `count` bytes, waited to completion.
bool ReadPipe(Handle pipe, void* buffer, uint32_t count, uint32_t* transferred);

// One overlapped WriteFile of `count` bytes, waited to completion.
bool WritePipe(Handle pipe, const void* buffer, uint32_t count, uint32_t* transferred);

}  // namespace quor::os
