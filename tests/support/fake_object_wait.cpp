// WaitForSingleObject with timeout 0 over the fake's objects.
#include "os/object_wait.h"
#include "support/fake_os.h"

namespace quor::os {

uint32_t PollObject(Handle handle) {
  if (fake::ShouldFail("WaitForSingleObject")) return kWaitFailed;
  auto object = fake::Lookup(handle);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  return object->Signalled() ? kWaitObject0 : kWaitTimeout;
}

}  // namespace quor::os
