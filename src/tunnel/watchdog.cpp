#include "tunnel/watchdog.h"

#include "common/exit_codes.h"
#include "common/worker_session.h"
#include "os/object_wait.h"
#include "os/process_ids.h"
#include "os/thread.h"
#include "tunnel/session_pipe.h"
#include "tunnel/stop_flag.h"

namespace quor {

uint32_t WatchdogThread(void* parameter) {
  const auto& session = *static_cast<const WorkerSession*>(parameter);
  for (;;) {
    // The main thread sets the stop event when it is done. A wait that fails proves nothing
    // about the client, so it ends the run as a failed client check does: the core must not
    // run on with no one watching it.
    uint32_t waited = os::WaitForObject(session.stopEvent, kSupervisionPollMs);
    if (waited == os::kWaitObject0) return 0;
    if (waited != os::kWaitTimeout || !ClientChecksPass(session)) break;
  }
  RequestStop();
  if (os::WaitForObject(session.stopEvent, kStopGraceMs) == os::kWaitTimeout) {
    os::TerminateOwnProcess(EX_SOFTWARE);
  }
  return 0;
}

}  // namespace quor
