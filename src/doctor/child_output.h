// Runs a program with its output captured, within a time limit: the doctor's way to ask the
// worker for its --identify line without being held up by a worker that hangs.
#pragma once

#include <cstdint>
#include <string>

namespace quor::doctor {

enum class ChildRun { Ran, NotStarted, TimedOut, Broken };

inline constexpr std::size_t kChildOutputLimit = 4096;
inline constexpr uint32_t kChildPollMs = 10;

// `application` runs with `arguments` appended to its quoted path, in `folder`, with no standard
// input and one pipe as its standard output and error. Ran: it ended within `limit_ms` and
// `exit_code` and at most 4096 bytes of `output` are set. Otherwise it is ended by force when it
// was started.
ChildRun RunCaptured(const char16_t* application, const char16_t* arguments, const char16_t* folder,
                     uint32_t limit_ms, uint32_t* exit_code, std::string* output);

}  // namespace quor::doctor
