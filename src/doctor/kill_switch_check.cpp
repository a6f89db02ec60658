// The kill switch: the service's marker against the outbound policy netsh reports. The
// service lifts only a block it set itself, so the two must agree.
#include <string>

#include "doctor/doctor.h"
#include "netsh/firewall_policy.h"
#include "os/registry.h"
#include "os/types.h"
#include "protocol/kill_switch_marker.h"

namespace quor::doctor {
namespace {

constexpr char kAllowPolicyCommand[] =
    "advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
constexpr char kMarkerPath[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters KillSwitchBlock";

const char* PolicyName(FirewallPolicyState state) {
  switch (state) {
    case FirewallPolicyState::AllowingOutbound:
      return "allowing outbound traffic";
    case FirewallPolicyState::BlockingOutbound:
      return "blocking outbound traffic";
    case FirewallPolicyState::Unrecognised:
      return "not one the kill switch manages";
    case FirewallPolicyState::QueryFailed:
      break;
  }
  return "unknown";
}

}  // namespace

CheckResult CheckKillSwitch(const Walk& walk) {
  CheckResult result;
  result.id = "kill-switch";
  uint32_t value = 0;
  uint32_t status = os::RegGetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, &value);
  bool marker = status == os::kErrorSuccess && value == kKillSwitchMarkerValue;
  if (status != os::kErrorSuccess && status != os::kErrorFileNotFound && status != 1630) {
    result.Note(Verdict::CannotCheck, std::string("the marker ") + kMarkerPath +
                                          " cannot be read (error " + std::to_string(status) + ")");
    return result;
  }
  result.Detail(std::string("marker: ") + (marker ? "set" : "not set"));

  FirewallPolicyState policy = QueryFirewallPolicyState(u"");
  if (policy == FirewallPolicyState::QueryFailed) {
    result.Note(Verdict::CannotCheck,
                "netsh advfirewall show allprofiles firewallpolicy could not be run or failed");
    return result;
  }
  result.Detail(std::string("firewall policy: ") + PolicyName(policy));
  bool blocked = policy == FirewallPolicyState::BlockingOutbound;
  bool tunnel = walk.processes_known && !walk.workers.empty();
  if (marker && blocked && !tunnel) {
    result.Note(Verdict::Warn,
                walk.processes_known
                    ? "the kill switch blocks outbound traffic while no tunnel runs: this "
                      "computer is offline"
                    : "the kill switch blocks outbound traffic, and whether a tunnel runs is not "
                      "known",
                std::string("connect again, or have the client send the firewall request \"") +
                    kAllowPolicyCommand + "\" to the service, which lifts the block it set");
  } else if (blocked && !marker) {
    result.Note(Verdict::Fail,
                "outbound traffic is blocked, but not by the service (no marker): the service "
                "will refuse to lift it",
                std::string("whoever set the block lifts it, or an administrator runs: netsh ") +
                    kAllowPolicyCommand);
  } else if (marker && !blocked) {
    result.Note(Verdict::Warn,
                "stale marker: the service noted a block, but outbound traffic is not blocked",
                "harmless: the service removes it at the client's next firewall request; or an "
                "administrator runs: reg delete "
                "\"HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters\" /v "
                "KillSwitchBlock /f");
  } else if (policy == FirewallPolicyState::Unrecognised) {
    result.Note(Verdict::Warn,
                "the firewall policy is not \"blockinbound\" with a plain outbound policy on all "
                "three profiles: the service will not switch the kill switch on",
                std::string("an administrator runs: netsh ") + kAllowPolicyCommand);
  }
  result.Conclude(marker ? "the kill switch blocks outbound traffic for the running tunnel"
                         : "outbound traffic allowed, no kill-switch marker");
  return result;
}

}  // namespace quor::doctor
