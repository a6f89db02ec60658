// The session's pipe to its client: exact reads bounded by a deadline and the client's life,
// the one status byte, and the three tests that say the client is still there and silent.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/worker_session.h"

namespace quor {

// While waiting for data the deadline and the client are tested again every this often.
inline constexpr uint32_t kRequestPollMs = 10;

// Exactly `count` bytes from the session's pipe, before `deadline` (a tick count), while
// the client process lives and the cancel event (when there is one) is not set. Never waits in a
// read for more than is already waiting, so it works on the synchronous version 1 handle and the
// overlapped version 2 one alike.
bool ReadExact(const WorkerSession& session, void* buffer, std::size_t count, uint64_t deadline);

// True only when exactly one byte went out.
bool SendStatusByte(const WorkerSession& session, uint8_t byte);

// The client checks, in their order: the client process still runs, the cancel event (when
// there is one) is not set, and the pipe is intact with nothing waiting on it.
bool ClientChecksPass(const WorkerSession& session);

}  // namespace quor
