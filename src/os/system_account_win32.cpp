/*
 * Compares a SID with LocalSystem's; the cast only drops const.
 */
#include "os/token.h"
#include "os/win32.h"

namespace quor::os {

bool IsSystemAccountSid(const uint8_t* sid) {
  return ::IsWellKnownSid(const_cast<uint8_t*>(sid), WinLocalSystemSid) != FALSE;
}

}  // namespace quor::os
