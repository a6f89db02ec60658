#include "tunnel/tunnel_worker.h"

#include "app/exit_codes.h"
#include "app/messages.h"

namespace quor {

// Not built yet: answers "not available" so that callers see a defined failure.
int RunTunnelWorker(const char* /*argument*/, int /*version*/) {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

}  // namespace quor
