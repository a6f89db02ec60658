#include "service/service_host.h"

#include "app/exit_codes.h"
#include "app/messages.h"

namespace quor {

// Not built yet: answers "not available" so that callers see a defined failure.
int RunServiceHost() {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

}  // namespace quor
