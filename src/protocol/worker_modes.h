// How quor-worker.exe is run: the mode arguments it dispatches on, what "--identify" prints,
// the exit codes a client reads from the Ctrl+C helper, and the version 1 tunnel argument.
// The worker and every program that starts it (the client library, quor-doctor, the package's
// custom actions) take them from here, so the two ends cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/bounded_text.h"
#include "common/exit_codes.h"
#include "protocol/pipe_names.h"

namespace quor {

// Modes that take one argument after them.
inline constexpr char kModeWorkerWinTunV1[] = "--worker-win-tun-v1";     // <pid>:<hex>
inline constexpr char kModeWorkerWinTunV2[] = "--worker-win-tun-v2";     // <pipe>:<process>:<event>
inline constexpr char kModeCheckInstallDir[] = "--check-install-dir";    // <folder>
inline constexpr char kModeCreateInstallDir[] = "--create-install-dir";  // <folder>
inline constexpr char kModeConsoleCtrlC[] = "--console-ctrl-c";          // <pid>
// Modes that stand alone.
inline constexpr char kModeService[] = "--service";
inline constexpr char kModeInstallService[] = "--install-service";
inline constexpr char kModeRemoveService[] = "--remove-service";
inline constexpr char kModeIdentify[] = "--identify";
inline constexpr char kModeWorkerV1[] = "--worker-v1";

// "--identify" prints this, then the core's version and a newline, and exits 0; it exits
// kIdentifyCoreUnavailable when the core library is missing or does not match.
inline constexpr char kIdentifyTag[] = "QUOR-WORKER/1 ";
inline constexpr uint32_t kIdentifyCoreUnavailable = EX_UNAVAILABLE;

// "--console-ctrl-c <pid>" exits with one of these.
inline constexpr uint32_t kCtrlCSent = EX_OK;                // the event was generated
inline constexpr uint32_t kCtrlCUsage = EX_USAGE;            // the argument is no process id
inline constexpr uint32_t kCtrlCNoConsole = EX_UNAVAILABLE;  // no console there to join (yet)
inline constexpr uint32_t kCtrlCFailed = EX_SOFTWARE;        // ignoring or generating failed

// The version 1 argument, "<pid>:<32 hex>": the client's process id and the hex part of its
// pipe's name. Room for any decimal pid text a caller can hand the formatter.
inline constexpr std::size_t kClientPipeArgumentCapacity = 64;
using ClientPipeArgument = BoundedText<char, kClientPipeArgumentCapacity>;

// Formats `process_id` in decimal, ':' and `hex`. False (and `*argument` empty) when it does
// not fit.
bool FormatClientPipeArgument(uint32_t process_id, const char* hex, ClientPipeArgument* argument);
// The same with the pid part given as text, as it will appear on the command line.
bool FormatClientPipeArgument(const char* process_id, const char* hex,
                              ClientPipeArgument* argument);

// "<pid>:<32 hex>": 1 to 10 decimal digits (leading zeros allowed; a value past 32 bits
// saturates) naming a process id of 4 to 4294967294, then exactly 32 characters of
// "0123456789abcdef". On success `*hex` points at the 32 characters inside `argument`.
bool ParseClientPipeArgument(const char* argument, uint32_t* process_id, const char** hex);

}  // namespace quor
