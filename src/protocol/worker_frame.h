// The worker frame a standalone client ("--worker-v1") writes on the worker's standard input:
// the magic, the configuration length L (32-bit big-endian, 1..64 MiB), L bytes of
// configuration; then the client closes the pipe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char kWorkerFrameMagic[] = "QUOR-WORKER/1\n";
inline constexpr std::size_t kWorkerFrameMagicSize = 14;
inline constexpr uint32_t kMaxWorkerFrameConfig = 67108864;  // 64 MiB

}  // namespace quor
