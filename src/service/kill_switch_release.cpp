#include "service/kill_switch_release.h"

#include "common/bounded_text.h"
#include "common/messages.h"
#include "netsh/netsh_runner.h"
#include "os/registry.h"
#include "protocol/firewall_whitelist.h"
#include "service/firewall_request.h"

namespace quor {
namespace {

// No command below carries "program=", so no client image is ever put on a command line.
constexpr char16_t kNoClientImage[] = u"";
constexpr uint32_t kErrorUnsupportedType = 1630;

enum class Marker { Set, Absent, Unreadable };

// Set only as the request handler reads it (a REG_DWORD of 1). A value that is missing, of
// another type or another number is no marker; a read that failed for any other reason says
// nothing about whose block it is.
Marker ReadMarker() {
  uint32_t value = 0;
  uint32_t error = os::RegGetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, &value);
  if (error == os::kErrorSuccess) return value == 1 ? Marker::Set : Marker::Absent;
  if (error == os::kErrorFileNotFound || error == kErrorUnsupportedType ||
      error == os::kErrorMoreData) {
    return Marker::Absent;
  }
  return Marker::Unreadable;
}

// True when netsh ran and exited with 0; `*ran` tells a non-zero exit from no run at all.
bool RunsCleanly(const char* const* args, std::size_t count, bool* ran) {
  uint8_t output[kNetshOutputBytes];  // not examined: the exit code says it
  uint32_t length = 0;
  uint32_t exit_code = 0;
  *ran = RunNetsh(args, count, kNoClientImage, &exit_code, output, &length);
  return *ran && exit_code == 0;
}

// Every rule that exists is deleted; false when one could not be looked up or deleted.
bool DeleteRules() {
  bool all = true;
  for (const char* rule : kKillSwitchRuleNames) {
    BoundedText<char, 64> name;
    if (!name.Append("name=") || !name.Append(rule)) return false;  // the names are short
    const char* const show[] = {"advfirewall", "firewall", "show", "rule", name.c_str()};
    const char* const remove[] = {"advfirewall", "firewall", "delete", "rule", name.c_str()};
    bool ran = false;
    if (RunsCleanly(show, 5, &ran)) {
      if (!RunsCleanly(remove, 5, &ran)) all = false;
    } else if (!ran) {
      all = false;  // a non-zero exit is netsh's answer for a rule that does not exist
    }
  }
  return all;
}

KillSwitchRelease Fail(const char* message, KillSwitchRelease outcome) {
  WriteError(message);
  return outcome;
}

KillSwitchRelease Release(Marker marker, bool marker_in_registry) {
  FirewallPolicyState state = QueryFirewallPolicyState(kNoClientImage);
  if (marker == Marker::Absent) {
    // Whatever blocks is someone else's; with a policy that cannot be read, so may the rules
    // be.
    if (state == FirewallPolicyState::QueryFailed) {
      return Fail(kMessageRulesNotDeleted, KillSwitchRelease::RulesLeft);
    }
    if (state == FirewallPolicyState::BlockingOutbound) {
      WriteError(kMessageForeignBlockStays);
      return KillSwitchRelease::Released;
    }
  } else {
    if (state == FirewallPolicyState::QueryFailed) {
      return Fail(kMessageBlockNotLifted, KillSwitchRelease::BlockKept);
    }
    if (state == FirewallPolicyState::BlockingOutbound) {
      static const char* const kAllow[] = {"advfirewall", "set", "allprofiles", "firewallpolicy",
                                           "blockinbound,allowoutbound"};
      bool ran = false;
      if (!RunsCleanly(kAllow, 5, &ran)) {
        return Fail(kMessageBlockNotLifted, KillSwitchRelease::BlockKept);
      }
    }
    // The block is lifted or was never in force: as the request handler does, a marker goes
    // then.
    if (marker == Marker::Set && marker_in_registry) DeleteKillSwitchMarker();
  }
  if (!DeleteRules()) return Fail(kMessageRulesNotDeleted, KillSwitchRelease::RulesLeft);
  return KillSwitchRelease::Released;
}

}  // namespace

KillSwitchRelease ReleaseKillSwitch() {
  return Release(ReadMarker(), true);
}

KillSwitchRelease ReleaseKillSwitchKnownAs(bool ours) {
  return Release(ours ? Marker::Set : Marker::Absent, false);
}

}  // namespace quor
