#include "service/pipe_listener.h"

#include "service/service_host.h"

namespace quor {

// Not built yet: the service stops at once with ERROR_CALL_NOT_IMPLEMENTED as its exit code,
// so an administrator sees a defined failure rather than a service that serves nobody.
uint32_t RunPipeListener(os::Handle /*stop_event*/) {
  return kErrorCallNotImplemented;
}

}  // namespace quor
