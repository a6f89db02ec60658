#include "client/pipe_transfer.h"

#include "os/client_os.h"
#include "os/clock.h"
#include "os/object_wait.h"
#include "os/pipe.h"

namespace quor::client {

bool IsPeerGone(uint32_t error) {
  return error == os::kErrorBrokenPipe || error == os::kErrorNoData ||
         error == os::kErrorPipeNotConnected;
}

QUOR_RESULT WriteAll(os::Handle pipe, const void* data, std::size_t size, QUOR_STATUS* status,
                     uint64_t deadline) {
  const auto* cursor = static_cast<const uint8_t*>(data);
  while (size > 0) {
    uint32_t piece = size > kChunkSize ? kChunkSize : static_cast<uint32_t>(size);
    uint32_t done = 0;
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT);
    if (!os::WritePipeWithin(pipe, cursor, piece, left, &done)) {
      uint32_t error = os::LastError();
      if (error == os::kErrorTimeout) return Finish(status, QUOR_TIMEOUT);
      return Finish(status, IsPeerGone(error) ? QUOR_CONNECTION_CLOSED : QUOR_SYSTEM_ERROR, error);
    }
    if (done == 0) return Finish(status, QUOR_CONNECTION_CLOSED);
    cursor += done;
    size -= done;
  }
  return QUOR_OK;
}

Arrival AwaitBytes(os::Handle pipe, uint64_t deadline, os::Handle worker, uint32_t* available) {
  *available = 0;
  for (;;) {
    if (!os::PeekPipe(pipe, available)) {
      return IsPeerGone(os::LastError()) ? Arrival::Closed : Arrival::Failed;
    }
    if (*available > 0) return Arrival::Data;
    // A worker that has ended wrote all it will; its end of the pipe closes with it.
    if (os::IsValid(worker) && os::PollObject(worker) == os::kWaitObject0) {
      if (os::PeekPipe(pipe, available) && *available > 0) return Arrival::Data;
      return Arrival::Closed;
    }
    uint32_t left = Remaining(deadline);
    if (left == 0) return Arrival::Timeout;
    os::Sleep(left < kPipePollMs ? left : kPipePollMs);
  }
}

bool ReadWaiting(os::Handle pipe, void* buffer, uint32_t available, uint32_t capacity,
                 uint32_t* got) {
  uint32_t want = available < capacity ? available : capacity;
  return os::ReadPipe(pipe, buffer, want, got) && *got > 0;
}

}  // namespace quor::client
