/*
 * Fetches a process's image path; `size` carries the capacity in and comes back as 0 on failure.
 */
#include "os/process.h"
#include "os/win32.h"

namespace quor::os {

bool QueryProcessImageName(Handle process, char16_t* buffer, uint32_t* size) {
  DWORD units = *size;
  BOOL ok = ::QueryFullProcessImageNameW(ToWin32(process), 0, Wide(buffer), &units);
  *size = ok ? units : 0;
  return ok != FALSE;
}

}  // namespace quor::os
