/*
 * Answers what a raw handle value refers to through Win32 queries; a failed flags query leaves 0
 * in the output.
 */
#include "os/handle_info.h"
#include "os/win32.h"

namespace quor::os {

uint32_t QueryFileType(Handle handle) {
  return ::GetFileType(ToWin32(handle));
}

bool QueryHandleFlags(Handle handle, uint32_t* flags) {
  DWORD value = 0;
  BOOL ok = ::GetHandleInformation(ToWin32(handle), &value);
  *flags = ok ? value : 0;
  return ok != FALSE;
}

}  // namespace quor::os
