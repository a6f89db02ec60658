/*
 * Forwards to the console control calls. The attachment and the Ctrl+C flag are state of the whole
 * process, so they affect all its threads.
 */
#include "os/console_control.h"
#include "os/win32.h"

namespace quor::os {

bool AttachToConsole(uint32_t process_id) {
  return ::AttachConsole(process_id) != FALSE;
}

bool DetachFromConsole() {
  return ::FreeConsole() != FALSE;
}

bool GenerateCtrlC() {
  return ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != FALSE;
}

bool SetCtrlCIgnored(bool ignore) {
  return ::SetConsoleCtrlHandler(nullptr, ignore ? TRUE : FALSE) != FALSE;
}

}  // namespace quor::os
