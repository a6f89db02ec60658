/*
 * Asks the system for a named pipe's flags and for the processes and session at its ends, and
 * opens a client end. The queries read into a local first and write 0 to the output on failure, so
 * the result alone tells a failure from a real 0.
 */
#include "os/pipe_peer.h"
#include "os/win32.h"

namespace quor::os {

bool QueryPipeFlags(Handle pipe, uint32_t* flags) {
  DWORD value = 0;
  BOOL ok = ::GetNamedPipeInfo(ToWin32(pipe), &value, nullptr, nullptr, nullptr);
  *flags = ok ? value : 0;
  return ok != FALSE;
}

bool QueryPipeClientProcessId(Handle pipe, uint32_t* process_id) {
  ULONG value = 0;
  BOOL ok = ::GetNamedPipeClientProcessId(ToWin32(pipe), &value);
  *process_id = ok ? value : 0;
  return ok != FALSE;
}

bool QueryPipeServerProcessId(Handle pipe, uint32_t* process_id) {
  ULONG value = 0;
  BOOL ok = ::GetNamedPipeServerProcessId(ToWin32(pipe), &value);
  *process_id = ok ? value : 0;
  return ok != FALSE;
}

bool QueryPipeServerSessionId(Handle pipe, uint32_t* session_id) {
  ULONG value = 0;
  BOOL ok = ::GetNamedPipeServerSessionId(ToWin32(pipe), &value);
  *session_id = ok ? value : 0;
  return ok != FALSE;
}

Handle OpenClientPipe(const char16_t* name) {
  // SECURITY_SQOS_PRESENT has to accompany the identification level: without it CreateFileW
  // ignores the level, and the server could impersonate this process.
  return FromWin32(::CreateFileW(Wide(name), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                 nullptr));
}

}  // namespace quor::os
