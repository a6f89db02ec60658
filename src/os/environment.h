// The process environment.
#pragma once

#include <cstdint>

namespace quor::os {

// GetEnvironmentVariableW: the length without the NUL when it fits, the size needed (with the NUL)
// when it does not, 0 when unset (error 203) or empty.
uint32_t GetEnvironmentValue(const char16_t* name, char16_t* buffer, uint32_t capacity);

}  // namespace quor::os
