// Console control events, for the worker's own process only: leaving and joining a console
// resets this process's table of control handlers, which no library may do to its caller.
#pragma once

#include <cstdint>

namespace quor::os {

// AttachConsole(process_id); fails with 6 (ERROR_INVALID_HANDLE) while that process has no
// console yet, with 5 when this process is attached to one already.
bool AttachToConsole(uint32_t process_id);
// FreeConsole.
bool DetachFromConsole();
// GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0): every process of the attached console, this one
// too; each receives it later, on a thread of its own.
bool GenerateCtrlC();
// SetConsoleCtrlHandler(NULL, ignore): the process's own Ctrl+C flag, which children inherit
// and which the handler table's reset leaves as it was.
bool SetCtrlCIgnored(bool ignore);

}  // namespace quor::os
