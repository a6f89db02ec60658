/*
 * Holds one atomic flag that carries the stop request from the watchdog thread to the main thread
 * without a lock.
 */
#include "tunnel/stop_flag.h"

#include <atomic>
#include <cstdint>

namespace quor {
namespace {

std::atomic<int32_t> g_stop_flag{0};

}  // namespace

void RequestStop() {
  g_stop_flag.exchange(1);
}

// On a set flag the exchange fails and loads 1 into expected; on a clear one it stores 0 over 0.
bool StopRequested() {
  int32_t expected = 0;
  g_stop_flag.compare_exchange_strong(expected, 0);
  return expected != 0;
}

void ClearStopRequestForTesting() {
  g_stop_flag.exchange(0);
}

}  // namespace quor
