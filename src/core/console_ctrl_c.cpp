#include "core/console_ctrl_c.h"

#include <cstdint>

#include "common/exit_codes.h"
#include "common/messages.h"
#include "os/console_control.h"
#include "protocol/worker_modes.h"

namespace quor {
namespace {

// Decimal digits only, no sign and no leading zero, 1..4294967295.
bool ParseProcessId(const char* text, uint32_t* pid) {
  uint64_t value = 0;
  if (text[0] < '1' || text[0] > '9') return false;
  for (const char* c = text; *c != 0; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
    if (value > UINT32_MAX) return false;
  }
  *pid = static_cast<uint32_t>(value);
  return true;
}

}  // namespace

int SendConsoleCtrlC(const char* process_id) {
  uint32_t pid = 0;
  if (!ParseProcessId(process_id, &pid)) {
    WriteError(kMessageUnsupportedInvocation);
    return kCtrlCUsage;
  }
  // Started without a console; one run by hand from a console window leaves it first.
  os::DetachFromConsole();
  if (!os::AttachToConsole(pid)) return kCtrlCNoConsole;
  // The event reaches this process too: the flag, which the attach left alone and which its
  // own thread reads whenever it comes, makes sure it cannot end the process with 0xC000013A.
  if (!os::SetCtrlCIgnored(true) || !os::GenerateCtrlC()) return kCtrlCFailed;
  return kCtrlCSent;
}

}  // namespace quor
