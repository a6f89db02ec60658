// The tunnel worker's account of its run for the service's trail: the last line a
// "--worker-win-tun-v2" worker writes on its standard error (a pipe the service reads):
//   QUOR worker-result status=R attempts=2 core="V2Ray 4.34.0 ... Vardox"
// status: the status byte the client received (its character), or none when no byte reached
// it; attempts: the core starts tried (0 when the core was never started); core: the core
// library's version text, when it was loaded. Fields as the trail writes them
// (common/event_line.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quor {

inline constexpr char kWorkerResultPrefix[] = "QUOR worker-result ";
inline constexpr std::size_t kWorkerResultCoreBytes = 128;

struct WorkerResult {
  int status = -1;  // the byte, or -1: none
  uint32_t attempts = 0;
  std::string core;  // empty: not loaded
};

// The line, its line feed included.
std::string FormatWorkerResult(const WorkerResult& result);

// Takes the worker's result off the end of what it wrote (its last line, line breaks at the
// end ignored): true and `rest` the text before it when the last line is one; otherwise false
// and `rest` the whole text. Only the last line counts, so what the core wrote before the
// worker's own last words cannot pass for them.
bool TakeWorkerResult(std::string_view errors, std::string* status, std::string* attempts,
                      std::string* core, std::string_view* rest);

}  // namespace quor
