// The kill switch: the service's marker against the outbound policy netsh reports. The
// service lifts only a block it set itself, in the one policy it sets, so the two must agree;
// any other profile blocking outbound traffic stays until an administrator lifts it.
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "os/registry.h"
#include "service/firewall_request.h"
#include "service/netsh_runner.h"

namespace quor::doctor {
namespace {

// Advice to an administrator puts "netsh " in front of this text, while the firewall request a
// client sends carries it without that word, so the constant starts at advfirewall.
constexpr char kAllowPolicyCommand[] =
    "advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
// Used only in messages. The read goes through kKillSwitchMarkerKey and kKillSwitchMarkerName, and
// the reg delete advice spells the path out again, so a change of location has to reach all of
// them.
constexpr char kMarkerPath[] =
    "HKLM\\SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters KillSwitchBlock";

// ASCII only and free of the locale: bytes outside A to Z pass unchanged. PolicyWords needs it
// because its search and the later comparison use lower-case text, and "BlockOutbound" has to
// match them.
char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The carriage return matters: left on a word at the end of a line, it would make the
// ",blockoutbound" ending fail to match.
bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// What netsh shows per profile: every word naming an outbound policy ("blockinbound,
// blockoutbound", "allowinbound,blockoutbound", ...), lower-cased, in the order shown.
std::vector<std::string> PolicyWords(const uint8_t* output, std::size_t length) {
  std::vector<std::string> words;
  std::string word;
  // Runs one step past the last byte, where a space stands in for output[length], so a word
  // touching the end is still closed and that byte is never read.
  for (std::size_t i = 0; i <= length; ++i) {
    const char c = i < length ? static_cast<char>(output[i]) : ' ';
    if (c == '\0') break;
    if (!IsSpace(c)) {
      word.push_back(Lower(c));
      continue;
    }
    if (word.find("outbound") != std::string::npos) words.push_back(word);
    word.clear();
  }
  // Holds something only when a zero byte ended the loop in the middle of a word; after a full
  // pass the added space has already emptied it.
  if (word.find("outbound") != std::string::npos) words.push_back(word);
  return words;
}

// The size test comes first because the subtraction is unsigned and would wrap for a short text.
// For "blockinbound,blockoutbound", 26 characters, and the 14 of ",blockoutbound", the comparison
// starts at 12.
bool EndsWith(const std::string& text, const char* tail) {
  const std::string end(tail);
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

std::string JoinWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) text += (text.empty() ? "" : "; ") + word;
  return text.empty() ? "(none shown)" : text;
}

}  // namespace

// Needs TakeProcessCensus to have run on the same walk, since the advice depends on its workers
// and client. It leaves outbound_blocked for CheckLeftovers and sets block_liftable only when a
// block is found; both early returns leave the two fields as they were.
CheckResult CheckKillSwitch(Walk* walk) {
  CheckResult result;
  result.id = "kill-switch";
  uint32_t value = 0;
  uint32_t status = os::RegGetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, &value);
  // As the service reads it: a REG_DWORD of 1, nothing else.
  bool marker = status == os::kErrorSuccess && value == 1;
  // A missing value and status 1630 both count as "not set" and the check goes on. Any other error
  // ends it, because without the marker nobody can tell whose block it is.
  if (status != os::kErrorSuccess && status != os::kErrorFileNotFound && status != 1630) {
    result.Note(Verdict::CannotCheck, std::string("the marker ") + kMarkerPath +
                                          " cannot be read (error " + std::to_string(status) + ")");
    return result;
  }
  result.Detail(std::string("marker: ") + (marker ? "set" : "not set"));

  static const char* const kShowPolicy[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  uint8_t output[kNetshOutputBytes];
  uint32_t length = 0;
  uint32_t exit_code = 0;
  // A netsh that starts but exits with an error is treated like one that never ran: its output
  // could not be trusted to show the policy.
  if (!RunNetsh(kShowPolicy, 4, u"", &exit_code, output, &length) || exit_code != 0) {
    result.Note(Verdict::CannotCheck,
                "netsh advfirewall show allprofiles firewallpolicy could not be run or failed");
    return result;
  }
  // The service's own reading decides what it will do; any profile blocking outbound traffic
  // is a block, whether the service recognises the policy or not.
  const FirewallPolicyState policy = ReadFirewallPolicyOutput(output, length);
  const std::vector<std::string> words = PolicyWords(output, length);
  bool blocked = policy == FirewallPolicyState::BlockingOutbound;
  // The comma ties the match to the second half of a policy pair. One blocking profile is enough:
  // "blockinbound,allowoutbound" twice and "blockinbound,blockoutbound" once gives blocked.
  for (const std::string& word : words) blocked = blocked || EndsWith(word, ",blockoutbound");
  walk->outbound_blocked = blocked;
  result.Detail("firewall policy: " + JoinWords(words));
  const std::string admin_lifts =
      std::string("an administrator runs: netsh ") + kAllowPolicyCommand;

  // Liftable takes both the marker and the exact policy the service recognises as its block. If
  // either is missing the block is a failure, and the three branches below differ only in which
  // one is missing.
  if (blocked && !(marker && policy == FirewallPolicyState::BlockingOutbound)) {
    walk->block_liftable = false;
    if (marker) {
      result.Note(Verdict::Fail,
                  "outbound traffic is blocked (" + JoinWords(words) +
                      "), in a policy the service did not set: it will refuse to lift it and "
                      "drop its marker, and this computer stays offline",
                  admin_lifts);
    } else if (policy == FirewallPolicyState::BlockingOutbound) {
      result.Note(Verdict::Fail,
                  "outbound traffic is blocked, but not by the service (no marker): the service "
                  "will refuse to lift it",
                  std::string("whoever set the block lifts it, or ") + admin_lifts);
    } else {
      result.Note(Verdict::Fail,
                  "outbound traffic is blocked (" + JoinWords(words) +
                      "), not by the service (no marker, and a policy it does not set): the "
                      "service will refuse to lift it",
                  std::string("whoever set the block lifts it, or ") + admin_lifts);
    }
  } else if (blocked) {
    walk->block_liftable = true;
    // Both are false when the census failed, which is why the unknown case is tested first below;
    // otherwise a failed listing would be reported as no tunnel running. The worker test then
    // precedes the client test, so workers.front() exists where its pid is printed.
    const bool client = walk->processes_known && walk->client_running;
    const bool worker = walk->processes_known && !walk->workers.empty();
    const std::string lift =
        std::string("connect again, or have the client send the firewall request \"") +
        kAllowPolicyCommand + "\" to the service, which lifts the block it set";
    if (!walk->processes_known) {
      result.Note(Verdict::Warn,
                  "the kill switch blocks outbound traffic, and whether a tunnel runs is not "
                  "known",
                  lift);
    } else if (!worker) {
      result.Note(Verdict::Warn,
                  "the kill switch blocks outbound traffic while no tunnel runs: this computer "
                  "is offline",
                  lift);
    } else if (!client) {
      // A worker whose client is gone carries no traffic of anyone's: the block it is held
      // for only keeps the computer offline.
      result.Note(Verdict::Warn,
                  "the kill switch blocks outbound traffic for a tunnel worker that no quor.exe "
                  "runs (see leftovers): this computer is offline",
                  "an administrator ends the worker (taskkill /f /pid " +
                      std::to_string(walk->workers.front()) + "), then " + lift);
    }
  } else if (marker) {
    // Reached only when no profile blocks, so the marker has nothing left to describe.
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
                admin_lifts);
  }
  // With the marker set, the one path here without a note is a recognised block with both a worker
  // and a client running, which is what the first text says. Without it, that path means no block
  // and a recognised policy.
  result.Conclude(marker ? "the kill switch blocks outbound traffic for the running tunnel"
                         : "outbound traffic allowed, no kill-switch marker");
  return result;
}

}  // namespace quor::doctor
