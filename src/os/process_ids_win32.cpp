/*
 * Looks up process and session ids, opens a process by id and ends this one, with one system call
 * for each task.
 */
#include "os/process_ids.h"
#include "os/win32.h"

namespace quor::os {

uint32_t ProcessIdOf(Handle process) {
  return ::GetProcessId(ToWin32(process));
}

uint32_t CurrentProcessId() {
  return ::GetCurrentProcessId();
}

bool SessionIdOfProcess(uint32_t process_id, uint32_t* session_id) {
  DWORD value = 0;
  BOOL ok = ::ProcessIdToSessionId(process_id, &value);
  *session_id = ok ? value : 0;
  return ok != FALSE;
}

Handle OpenProcessToWatch(uint32_t process_id) {
  // SYNCHRONIZE lets PollObject wait on the handle; the limited query right is enough for
  // QueryProcessImageName.
  return FromWin32(
      ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id));
}

void TerminateOwnProcess(uint32_t exit_code) {
  ::TerminateProcess(::GetCurrentProcess(), exit_code);
}

}  // namespace quor::os
