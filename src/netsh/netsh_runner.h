// Runs the system's own netsh.exe with an already accepted argument list, captures what it
// prints and reports its exit code. Never through a shell.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bounded_text.h"
#include "protocol/firewall_wire.h"

namespace quor {

inline constexpr std::size_t kNetshOutputBytes = kMaxFirewallOutput;
inline constexpr std::size_t kNetshCommandLineUnits = 1804;  // at most 1803 and the NUL
inline constexpr std::size_t kNetshArgumentPieceUnits = 1284;
inline constexpr uint32_t kNetshReadBytes = 512;
inline constexpr uint32_t kNetshEmptyPipePollMs = 10;
inline constexpr uint64_t kNetshCaptureLimitMs = 10000;
inline constexpr uint32_t kNetshExitWaitMs = 5000;
inline constexpr uint32_t kNetshForcedExitCode = 1;

// The argument replaced by the client's own image path, quoted.
inline constexpr char kClientProgramArgument[] = "program=";

using NetshCommandLine = BoundedText<char16_t, kNetshCommandLineUnits>;

// "\"<tool path>\"" and then " <arg>" for each argument, or " \"program=<client image path>\""
// for an argument that is exactly "program=". False, never a shorter line, when a piece or the
// whole does not fit, or when an argument is empty or holds a byte outside 0x21..0x7E or a '"':
// whoever calls, this layer never shapes a command line the arguments could split or quote.
bool BuildNetshCommandLine(const char16_t* tool_path, const char* const* args, std::size_t count,
                           const char16_t* client_image_path, NetshCommandLine* line);

// `args` must be non-empty and made only of the bytes 0x21..0x7E other than '"' (see above);
// any other argument list runs nothing and returns false.
//
// True: the tool ran, its output closed, it ended within 5000 ms after that, and its exit code
// is in `exit_code`; `output` holds the first `output_length` (at most 4096) bytes it wrote to
// standard output and standard error, with no terminator. False: the command line did not fit,
// the tool did not start, it was ended by force (time limit or a failed read), it outlived the
// wait, or its exit code could not be read; `exit_code` is then unchanged, and `output_length`
// is 0 once a start was attempted.
bool RunNetsh(const char* const* args, std::size_t count, const char16_t* client_image_path,
              uint32_t* exit_code, uint8_t* output, uint32_t* output_length);

}  // namespace quor
