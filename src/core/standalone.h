// "--worker-v1": runs the core from one worker frame on standard input until SIGINT/SIGTERM
// or until the core ends.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char kWorkerFrameMagic[] = "QUOR-WORKER/1\n";
inline constexpr std::size_t kWorkerFrameMagicSize = 14;
inline constexpr uint32_t kMaxWorkerFrameConfig = 67108864;  // 64 MiB
inline constexpr std::size_t kMaxStartErrorBytes = 512;

int RunStandaloneCore();

// Set to 1 by the SIGINT/SIGTERM handler and never reset by the product; exposed so that tests
// can start each run from 0.
extern volatile std::sig_atomic_t g_standalone_stop_flag;

}  // namespace quor
