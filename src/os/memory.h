// Heap memory for buffers whose size comes from outside (frames, requests).
#pragma once

#include <cstddef>

namespace quor::os {

// nullptr when the memory is not available; never throws.
void* AllocateBytes(std::size_t size);
void FreeBytes(void* block);

}  // namespace quor::os
