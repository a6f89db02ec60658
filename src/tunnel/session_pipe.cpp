#include "tunnel/session_pipe.h"

#include "common/pipe_io.h"
#include "os/object_wait.h"
#include "os/pipe.h"

namespace quor {

bool ReadExact(const WorkerSession& session, void* buffer, std::size_t count, uint64_t deadline) {
  // A cancel from the service ends the request and the staging too, not only the run after
  // the start: otherwise it would wait out the deadline and the service's grace.
  return ReadExactWithin(session.pipe, buffer, count, deadline, kRequestPollMs,
                         &session.clientProcess, session.cancelEvent);
}

bool SendStatusByte(const WorkerSession& session, uint8_t byte) {
  return WriteAll(session.pipe, &byte, 1);
}

bool ClientChecksPass(const WorkerSession& session) {
  if (os::PollObject(session.clientProcess) != os::kWaitTimeout) return false;
  if (os::IsValid(session.cancelEvent) && os::PollObject(session.cancelEvent) != os::kWaitTimeout) {
    return false;
  }
  uint32_t waiting = 0;
  return os::PeekPipe(session.pipe, &waiting) && waiting == 0;
}

}  // namespace quor
