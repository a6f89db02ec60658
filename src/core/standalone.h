// "--worker-v1": runs the core from one worker frame on standard input until SIGINT/SIGTERM
// or until the core ends.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char kWorkerFrameMagic[] = "QUOR-WORKER/1\n";
inline constexpr std::size_t kWorkerFrameMagicSize = 14;
inline constexpr uint32_t kMaxWorkerFrameConfig = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxStartErrorBytes = 512;

int RunStandaloneCore();

// Set to 1 by the SIGINT/SIGTERM handler and never reset by the product; exposed so that tests
// can start each run from 0. The handler may run on the runtime's signal thread, so this is a
// lock-free atomic rather than a volatile.
extern std::atomic<int> g_standalone_stop_flag;

}  // namespace quor
