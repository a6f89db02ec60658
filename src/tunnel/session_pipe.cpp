#include "tunnel/session_pipe.h"

#include "common/pipe_io.h"
#include "os/clock.h"
#include "os/object_wait.h"
#include "os/pipe.h"

namespace quor {
namespace {

// One read never asks for more than this, whatever the count.
constexpr uint32_t kMaxReadSize = 0x10000000;

}  // namespace

bool ReadExact(const WorkerSession& session, void* buffer, std::size_t count, uint64_t deadline) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (os::TickCount64() >= deadline) return false;
    if (os::PollObject(session.clientProcess) != os::kWaitTimeout) return false;
    uint32_t chunk = count > kMaxReadSize ? kMaxReadSize : static_cast<uint32_t>(count);
    uint32_t got = 0;
    switch (ReadWaitingBytes(session.pipe, cursor, chunk, &got)) {
      case PipeStep::Failed:
        return false;
      case PipeStep::NothingWaiting:
        os::Sleep(kRequestPollMs);
        break;
      case PipeStep::Read:
        cursor += got;
        count -= got;
        break;
    }
  }
  return true;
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
