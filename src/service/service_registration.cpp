#include "service/service_registration.h"

#include "common/exit_codes.h"
#include "common/messages.h"

namespace quor {

// Not built yet: answer "not available" so that callers see a defined failure.
int InstallTunnelService() {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

int RemoveTunnelService() {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

}  // namespace quor
