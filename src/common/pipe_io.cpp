/*
 * Reads from and writes to pipes without blocking on data that has not arrived. ReadExactWithin
 * loops over ReadWaitingBytes until its count is met, checking its stop conditions before each
 * turn.
 */
#include "common/pipe_io.h"

#include "os/clock.h"
#include "os/object_wait.h"
#include "os/pipe.h"

namespace quor {
namespace {

// One read never asks for more than this, whatever the count.
constexpr uint32_t kMaxReadSize = 0x10000000;

}  // namespace

PipeStep ReadWaitingBytes(os::Handle pipe, uint8_t* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  uint32_t waiting = 0;
  if (!os::PeekPipe(pipe, &waiting)) return PipeStep::Failed;
  if (waiting == 0) return PipeStep::NothingWaiting;
  // Asking for no more than what waits keeps the read from waiting for further bytes. The count
  // must not be 0, or the empty read would be reported as Failed.
  uint32_t want = waiting < count ? waiting : count;
  uint32_t done = 0;
  if (!os::ReadPipe(pipe, buffer, want, &done) || done == 0) return PipeStep::Failed;
  *got = done;
  return PipeStep::Read;
}

bool ReadExactWithin(os::Handle pipe, void* buffer, std::size_t count, uint64_t deadline,
                     uint32_t poll_ms, const os::Handle* peer, os::Handle cancel) {
  auto* cursor = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    // These tests come before the read, so bytes still waiting are left unread once one of them
    // fails. After false, the buffer may hold a partial message already taken from the pipe.
    if (os::TickCount64() >= deadline) return false;
    if (peer != nullptr && os::PollObject(*peer) != os::kWaitTimeout) return false;
    if (os::IsValid(cancel) && os::PollObject(cancel) != os::kWaitTimeout) return false;
    uint32_t chunk = count > kMaxReadSize ? kMaxReadSize : static_cast<uint32_t>(count);
    uint32_t got = 0;
    switch (ReadWaitingBytes(pipe, cursor, chunk, &got)) {
      case PipeStep::Failed:
        return false;
      case PipeStep::NothingWaiting:
        os::Sleep(poll_ms);
        break;
      case PipeStep::Read:
        cursor += got;
        count -= got;
        break;
    }
  }
  return true;
}

bool WriteAll(os::Handle pipe, const void* data, uint32_t count) {
  uint32_t done = 0;
  return os::WritePipe(pipe, data, count, &done) && done == count;
}

}  // namespace quor
