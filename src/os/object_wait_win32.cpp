/*
 * The zero timeout makes the wait return at once, but a successful wait still consumes an
 * auto-reset event's signal.
 */
#include "os/object_wait.h"
#include "os/win32.h"

namespace quor::os {

uint32_t PollObject(Handle handle) {
  return ::WaitForSingleObject(ToWin32(handle), 0);
}

}  // namespace quor::os
