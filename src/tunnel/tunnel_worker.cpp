#include "tunnel/tunnel_worker.h"

#include "common/exit_codes.h"
#include "common/messages.h"

namespace quor {

// Not built yet: answers "not available" so that callers see a defined failure.
int RunTunnelWorker(const char* /*argument*/, int /*version*/) {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

}  // namespace quor
