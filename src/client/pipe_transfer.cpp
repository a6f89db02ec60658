/*
 * Moves bytes over a pipe against an absolute deadline, which is turned into the time left before
 * each call, so repeated transfers share one time limit. WriteAll loops until everything is sent,
 * while ReceiveSome returns with the first bytes that arrive. Both use IsPeerGone to tell a
 * departed peer from other failures.
 */
#include "client/pipe_transfer.h"

#include "os/client_os.h"
#include "os/clock.h"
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
    // If each write is taken whole, 150000 bytes go out as 65536, 65536 and 18928.
    uint32_t piece = size > kWritePiece ? kWritePiece : static_cast<uint32_t>(size);
    uint32_t done = 0;
    uint32_t left = Remaining(deadline);
    if (left == 0) return Finish(status, QUOR_TIMEOUT);
    if (!os::WritePipeWithin(pipe, cursor, piece, left, &done)) {
      uint32_t error = os::LastError();
      if (error == os::kErrorTimeout) return Finish(status, QUOR_TIMEOUT);
      return Finish(status, IsPeerGone(error) ? QUOR_CONNECTION_CLOSED : QUOR_SYSTEM_ERROR, error);
    }
    // A write that succeeds without taking a byte would otherwise repeat with nothing gained.
    if (done == 0) return Finish(status, QUOR_CONNECTION_CLOSED);
    cursor += done;
    size -= done;
  }
  return QUOR_OK;
}

Arrival ReceiveSome(os::Handle pipe, uint64_t deadline, os::Handle worker, void* buffer,
                    uint32_t capacity, uint32_t* got) {
  // Only a read that succeeds with zero bytes comes round again, with whatever time is left.
  for (;;) {
    *got = 0;
    if (!os::ReadPipeWithin(pipe, buffer, capacity, worker, Remaining(deadline), got)) {
      uint32_t error = os::LastError();
      if (error == os::kErrorTimeout) return Arrival::Timeout;
      // A worker that has ended wrote all it will; its end of the pipe closes with it.
      if (error == os::kErrorOperationAborted && os::IsValid(worker)) return Arrival::Closed;
      return IsPeerGone(error) ? Arrival::Closed : Arrival::Failed;
    }
    if (*got > 0) return Arrival::Data;
    // A zero-length write of the other end's: nothing to judge yet.
    if (Remaining(deadline) == 0) return Arrival::Timeout;
  }
}

}  // namespace quor::client
