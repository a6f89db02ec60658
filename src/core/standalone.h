// "--worker-v1": runs the core from one worker frame on standard input until SIGINT/SIGTERM
// or until the core ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "protocol/worker_frame.h"

namespace quor {

inline constexpr std::size_t kMaxStartErrorBytes = 512;

int RunStandaloneCore();

// Set to 1 by the SIGINT/SIGTERM handler and never reset by the product; exposed so that tests
// can start each run from 0. The handler may run on the runtime's signal thread, so this is a
// lock-free atomic rather than a volatile.
extern std::atomic<int> g_standalone_stop_flag;

}  // namespace quor
