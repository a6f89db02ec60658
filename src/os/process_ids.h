// Processes by id: this process, the session a process runs in, opening a process to watch it,
// and this process's forced end.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

// GetProcessId; 0 on failure.
uint32_t ProcessIdOf(Handle process);

// GetCurrentProcessId.
uint32_t CurrentProcessId();

// ProcessIdToSessionId: the Windows session the process runs in.
bool SessionIdOfProcess(uint32_t process_id, uint32_t* session_id);

// OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, not inheritable); kNoHandle on
// failure.
Handle OpenProcessToWatch(uint32_t process_id);

// TerminateProcess(GetCurrentProcess(), exit_code): does not return when it works.
void TerminateOwnProcess(uint32_t exit_code);

}  // namespace quor::os
