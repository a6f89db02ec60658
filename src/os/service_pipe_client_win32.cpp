/*
 * Connects to a named pipe; a successful wait reserves no instance, so the open after it can still
 * find the pipe busy and need another round.
 */
#include "os/service_pipe_client.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenServicePipeClient(const char16_t* name) {
  return FromWin32(::CreateFileW(
      Wide(name), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
}

bool WaitForPipeInstance(const char16_t* name, uint32_t timeout_ms) {
  return ::WaitNamedPipeW(Wide(name), timeout_ms) != FALSE;
}

}  // namespace quor::os
