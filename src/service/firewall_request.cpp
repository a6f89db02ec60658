/*
 * Carries out one firewall command for a pipe client and answers it. HandleFirewallRequest reads
 * and classifies the text, asks netsh for the policy in force where the decision needs it, lets
 * Decide run or refuse the command, records the outcome and writes the reply. A registry marker
 * ties the requests together: it is set before outbound traffic is blocked, it must be there for
 * the block to be lifted, and it is tidied away once the policy no longer shows a block.
 */
#include "service/firewall_request.h"

#include <cstring>

#include "common/big_endian.h"
#include "common/pipe_io.h"
#include "netsh/netsh_runner.h"
#include "os/clock.h"
#include "os/pipe.h"
#include "os/process.h"
#include "os/registry.h"
#include "protocol/firewall_command_text.h"
#include "protocol/firewall_whitelist.h"
#include "service/event_log.h"
#include "service/event_trail.h"

namespace quor {
namespace {

constexpr uint32_t kImagePathUnits = 260;
// BlockOutbound needs at least one of these two rules to exist before it switches anything.
constexpr char kTunRuleToken[] = "name=QuorKillSwitch_Allow_TUN";
constexpr char kAppRuleToken[] = "name=QuorKillSwitch_Allow_App";

// Head and output share one buffer, so netsh's output lands directly behind the head and the whole
// reply goes out in one write.
struct FirewallReply {
  uint8_t bytes[kFirewallReplyHeadSize + kNetshOutputBytes];
  uint32_t size = 0;
};

void SetStatus(FirewallReply* reply, uint8_t status) {
  reply->bytes[0] = status;
  reply->size = 1;
}

// Reads the rest of the request and classifies it. Every failure is NotAllowed, and nothing
// further is read after one.
FirewallCommandKind ReadRequest(os::Handle pipe, os::Handle client_process, uint64_t deadline,
                                char16_t* image_path, char* text, FirewallTokens* tokens) {
  uint32_t image_units = kImagePathUnits;
  if (!os::QueryProcessImageName(client_process, image_path, &image_units)) {
    return FirewallCommandKind::NotAllowed;
  }
  // These bytes are still unread in the pipe and are consumed here so that the next two are the
  // length.
  uint8_t magic[kFirewallRequestMagicSize];  // already recognised by the caller
  uint8_t length_field[2];
  // One deadline covers all the reads, so a slow client gets 2000 ms in total and not for each
  // part.
  if (!ReadExactWithin(pipe, magic, sizeof magic, deadline, kFirewallRequestPollMs) ||
      !ReadExactWithin(pipe, length_field, sizeof length_field, deadline, kFirewallRequestPollMs)) {
    return FirewallCommandKind::NotAllowed;
  }
  uint16_t length = ReadBigEndian16(length_field);
  // The length is checked before the read because the caller's buffer holds only
  // kMaxFirewallCommandText + 1 bytes.
  if (!IsValidFirewallTextLength(length) ||
      !ReadExactWithin(pipe, text, length, deadline, kFirewallRequestPollMs) ||
      !SplitFirewallCommandText(text, length, tokens)) {
    return FirewallCommandKind::NotAllowed;
  }
  return ClassifyFirewallCommand(tokens->items, tokens->count);
}

// A marker is only ever kept while an outbound block is in force.
FirewallPolicyState QueryStateAndTidyMarker(const char16_t* image_path) {
  FirewallPolicyState state = QueryFirewallPolicyState(image_path);
  // After QueryFailed the marker stays: the block may still stand, and without the marker
  // AllowOutbound would refuse to lift it.
  if (state == FirewallPolicyState::Unrecognised ||
      state == FirewallPolicyState::AllowingOutbound) {
    DeleteKillSwitchMarker();
  }
  return state;
}

// Runs the tokens exactly as received: 'K' with netsh's exit code and output, or 'E'.
bool RunRequested(const FirewallTokens& tokens, const char16_t* image_path, FirewallReply* reply,
                  uint32_t* exit_code) {
  uint32_t code = 0;
  uint32_t length = 0;
  if (!RunNetsh(tokens.items, tokens.count, image_path, &code,
                reply->bytes + kFirewallReplyHeadSize, &length)) {
    SetStatus(reply, kFirewallReplyFailed);
    return false;
  }
  // Byte 0 is the status, 1 to 4 the exit code, 5 and 6 the output length. With 300 bytes of
  // output the length field is 0x012C and the reply 307 bytes. A nonzero exit code is still a
  // reply of this kind, so callers must check it separately.
  reply->bytes[0] = kFirewallReplyRan;
  WriteBigEndian32(code, reply->bytes + 1);
  WriteBigEndian16(static_cast<uint16_t>(length), reply->bytes + 5);
  reply->size = static_cast<uint32_t>(kFirewallReplyHeadSize) + length;
  *exit_code = code;
  return true;
}

// Switching the block on: state, rule checks, marker, switch, in that order, so that a block
// never stands without the marker that lets the service lift it again.
void BlockOutbound(FirewallPolicyState state, const FirewallTokens& tokens,
                   const char16_t* image_path, FirewallReply* reply) {
  // The marker is written last in this chain, so a request refused for its state or for missing
  // rules leaves none behind.
  if (state != FirewallPolicyState::AllowingOutbound ||
      !(FirewallRuleExists(kTunRuleToken, image_path) ||
        FirewallRuleExists(kAppRuleToken, image_path)) ||
      !SetKillSwitchMarker()) {
    SetStatus(reply, kFirewallReplyRefused);
    return;
  }
  uint32_t exit_code = 0;
  if (!RunRequested(tokens, image_path, reply, &exit_code) || exit_code != 0) {
    // The switch may or may not have taken effect, so the policy is asked again: the marker goes
    // if no block is recognised and stays if one stands or the query fails.
    QueryStateAndTidyMarker(image_path);
  }
}

// Lifting the block: only one the service set itself.
void AllowOutbound(FirewallPolicyState state, const FirewallTokens& tokens,
                   const char16_t* image_path, FirewallReply* reply) {
  if (state == FirewallPolicyState::BlockingOutbound && IsKillSwitchMarkerSet()) {
    uint32_t exit_code = 0;
    // The marker is removed only after netsh exits with 0; otherwise it stays and the client can
    // ask again.
    if (RunRequested(tokens, image_path, reply, &exit_code) && exit_code == 0) {
      DeleteKillSwitchMarker();
    }
    return;
  }
  // Nothing is left to lift, so no command runs and the client gets a success reply: 'K' and six
  // zero bytes, meaning exit code 0 and no output.
  if (state == FirewallPolicyState::AllowingOutbound) {
    DeleteKillSwitchMarker();
    std::memset(reply->bytes, 0, kFirewallReplyHeadSize);
    reply->bytes[0] = kFirewallReplyRan;
    reply->size = kFirewallReplyHeadSize;
    return;
  }
  SetStatus(reply, kFirewallReplyRefused);
}

// A case that breaks out of the switch ends in the refusal at the bottom; a case that returns has
// filled the reply itself.
void Decide(FirewallCommandKind kind, FirewallPolicyState state, const FirewallTokens& tokens,
            const char16_t* image_path, FirewallReply* reply) {
  uint32_t exit_code = 0;
  switch (kind) {
    case FirewallCommandKind::Show:
      RunRequested(tokens, image_path, reply, &exit_code);
      return;
    case FirewallCommandKind::DeleteRule:
      // Rules are not deleted while a block stands or when the policy could not be queried.
      if (state == FirewallPolicyState::Unrecognised ||
          state == FirewallPolicyState::AllowingOutbound) {
        RunRequested(tokens, image_path, reply, &exit_code);
        return;
      }
      break;
    case FirewallCommandKind::AddRule:
      // Stricter than deleting: an unrecognised policy refuses new rules too.
      if (state == FirewallPolicyState::AllowingOutbound) {
        RunRequested(tokens, image_path, reply, &exit_code);
        return;
      }
      break;
    case FirewallCommandKind::BlockOutbound:
      BlockOutbound(state, tokens, image_path, reply);
      return;
    case FirewallCommandKind::AllowOutbound:
      AllowOutbound(state, tokens, image_path, reply);
      return;
    case FirewallCommandKind::NotAllowed:
      break;
  }
  SetStatus(reply, kFirewallReplyRefused);
}

// The tokens joined by single spaces, the reply byte and, for 'K', netsh's exit code.
void RecordFirewall(uint32_t client_pid, const FirewallTokens& tokens, const FirewallReply& reply) {
  std::string command;
  for (std::size_t i = 0; i < tokens.count; ++i) {
    if (i > 0) command += ' ';
    command += tokens.items[i];
  }
  EventLine line("firewall");
  line.Number("client_pid", client_pid).Text("command", command);
  line.Text("reply", std::string_view(reinterpret_cast<const char*>(reply.bytes), 1));
  // The exit code is read back only from a full head, since a one-byte reply leaves the bytes
  // after it unset.
  if (reply.bytes[0] == kFirewallReplyRan && reply.size >= kFirewallReplyHeadSize) {
    line.Number("exit", ReadBigEndian32(reply.bytes + 1));
  }
  RecordEvent(line);
}

}  // namespace

void HandleFirewallRequest(os::Handle pipe, os::Handle client_process, uint32_t client_pid) {
  // The deadline limits only the reading of the request, not the netsh runs that follow.
  uint64_t deadline = os::TickCount64() + kFirewallRequestTimeoutMs;
  char16_t image_path[kImagePathUnits];
  char text[kMaxFirewallCommandText + 1];
  FirewallTokens tokens;
  FirewallReply reply;

  FirewallCommandKind kind = ReadRequest(pipe, client_process, deadline, image_path, text, &tokens);

  // Show and NotAllowed reach Decide with this value, which neither of their cases looks at.
  FirewallPolicyState state = FirewallPolicyState::QueryFailed;
  if (kind == FirewallCommandKind::Show) {
    // Show needs no state for its decision, so the extra netsh query is made only when there is a
    // marker to tidy.
    if (IsKillSwitchMarkerSet()) QueryStateAndTidyMarker(image_path);
  } else if (kind != FirewallCommandKind::NotAllowed) {
    state = QueryStateAndTidyMarker(image_path);
  }

  Decide(kind, state, tokens, image_path, &reply);
  // Recorded before the reply is written, so the event does not depend on the client still being
  // there.
  RecordFirewall(client_pid, tokens, reply);

  // The outcome does not matter: the caller closes the pipe either way.
  uint32_t written = 0;
  os::WritePipe(pipe, reply.bytes, reply.size, &written);
}

bool FirewallRuleExists(const char* name_token, const char16_t* client_image_path) {
  const char* const show_rule[] = {"advfirewall", "firewall", "show", "rule", name_token};
  uint8_t output[kNetshOutputBytes];  // not examined: the exit code says it
  uint32_t length = 0;
  uint32_t exit_code = 0;
  return RunNetsh(show_rule, 5, client_image_path, &exit_code, output, &length) && exit_code == 0;
}

// A failed read counts as not set, which makes AllowOutbound refuse to lift a standing block.
bool IsKillSwitchMarkerSet() {
  uint32_t value = 0;
  return os::RegGetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, &value) ==
             os::kErrorSuccess &&
         value == kKillSwitchMarkerValue;
}

bool SetKillSwitchMarker() {
  // A failed write records no event and makes BlockOutbound refuse, so no block is switched on
  // without its marker.
  if (os::RegSetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, kKillSwitchMarkerValue) !=
      os::kErrorSuccess) {
    return false;
  }
  RecordEvent(EventLine("kill-switch").Text("marker", "set"));
  ReportKillSwitch(true);
  return true;
}

void DeleteKillSwitchMarker() {
  // Only a removal that took place is recorded, so callers may call this without checking for the
  // marker first.
  if (os::RegDeleteValue(kKillSwitchMarkerKey, kKillSwitchMarkerName) == os::kErrorSuccess) {
    RecordEvent(EventLine("kill-switch").Text("marker", "removed"));
    ReportKillSwitch(false);
  }
}

}  // namespace quor
