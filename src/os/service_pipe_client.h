// The client's side of the service pipe, with the rights the pipe's DACL gives interactive users.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorSemTimeout = 121;

// CreateFileW(name, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, no sharing, default
// security (not inheritable), OPEN_EXISTING, FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT |
// SECURITY_IDENTIFICATION). GENERIC_WRITE would include FILE_CREATE_PIPE_INSTANCE, which that
// DACL refuses. kNoHandle (with the last error: 2 none, 231 all busy) on failure.
Handle OpenServicePipeClient(const char16_t* name);

// WaitNamedPipeW: true when an instance became free within `timeout_ms`.
bool WaitForPipeInstance(const char16_t* name, uint32_t timeout_ms);

}  // namespace quor::os
