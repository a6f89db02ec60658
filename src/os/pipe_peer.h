// Who is at either end of a named pipe, and opening a pipe as its client.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kPipeServerEnd = 1;  // PIPE_SERVER_END

// GetNamedPipeInfo: the pipe's flags (PIPE_SERVER_END for a server end).
bool QueryPipeFlags(Handle pipe, uint32_t* flags);

// GetNamedPipeClientProcessId, GetNamedPipeServerProcessId, GetNamedPipeServerSessionId.
bool QueryPipeClientProcessId(Handle pipe, uint32_t* process_id);
bool QueryPipeServerProcessId(Handle pipe, uint32_t* process_id);
bool QueryPipeServerSessionId(Handle pipe, uint32_t* session_id);

// CreateFileW(name, GENERIC_READ | GENERIC_WRITE, no sharing, default security (not
// inheritable), OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION): a synchronous
// client end whose server may identify but not impersonate this process. kNoHandle on failure.
Handle OpenClientPipe(const char16_t* name);

}  // namespace quor::os
