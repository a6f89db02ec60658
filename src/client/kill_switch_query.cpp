/*
 * Reports the kill switch's state from two sources: the firewall policies in the reply to a show
 * request, and a marker value in the registry. QueryKillSwitch sends the request, accepts the text
 * only when the command ran and exited with 0, and hands it to ReadKillSwitchPolicies. The
 * registry is read last, so a failed request or unreadable output ends the query before the marker
 * is looked at.
 */
#include "client/kill_switch_query.h"

#include <cstring>

#include "client/firewall_client.h"
#include "os/registry.h"
#include "protocol/firewall_wire.h"
#include "protocol/kill_switch_marker.h"

namespace quor::client {
namespace {

constexpr uint32_t kErrorUnsupportedType = 1630;  // the value is not a REG_DWORD

// The text is a slice with no terminator, so the lengths are compared first; after that, one index
// is valid for both. Only ASCII letters are folded, whatever the locale.
bool SameWord(const char* text, std::size_t length, const char* word) {
  if (std::strlen(word) != length) return false;
  for (std::size_t i = 0; i < length; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    char w = word[i];
    if (w >= 'A' && w <= 'Z') w = static_cast<char>(w - 'A' + 'a');
    if (c != w) return false;
  }
  return true;
}

bool OneOf(const char* text, std::size_t length, const char* const* words, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (SameWord(text, length, words[i])) return true;
  }
  return false;
}

constexpr const char* kInbound[] = {"BlockInbound", "BlockInboundAlways", "AllowInbound",
                                    "NotConfigured"};
constexpr const char* kOutbound[] = {"BlockOutbound", "AllowOutbound", "NotConfigured"};

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool ReadKillSwitchPolicies(const char* output, std::size_t length, QUOR_KILL_SWITCH* state) {
  char* texts[3] = {state->domain_policy, state->private_policy, state->public_policy};
  std::size_t found = 0;
  bool all_block = true;
  std::size_t i = 0;
  while (i < length) {
    while (i < length && IsSpace(output[i])) ++i;
    std::size_t start = i;
    while (i < length && !IsSpace(output[i])) ++i;
    const char* word = output + start;
    std::size_t size = i - start;
    // Trailing whitespace leaves an empty word here; it holds no comma, so it is skipped and the
    // loop ends.
    const char* comma = static_cast<const char*>(std::memchr(word, ',', size));
    if (comma == nullptr) continue;
    // For "BlockInbound,AllowOutbound", first is 12 and size is 26, which leaves 13 characters for
    // the outbound part. A second comma would stay in that part and match no keyword.
    std::size_t first = static_cast<std::size_t>(comma - word);
    if (!OneOf(word, first, kInbound, 4) || !OneOf(comma + 1, size - first - 1, kOutbound, 3)) {
      continue;
    }
    // A fourth match fails the whole reading, and the check must come before the copy because
    // texts has three slots.
    if (found == 3) return false;
    // The keywords are short: a policy word always fits.
    std::memcpy(texts[found], word, size);
    texts[found][size] = '\0';
    // One profile with AllowOutbound or NotConfigured is enough to clear this.
    all_block = all_block && SameWord(comma + 1, size - first - 1, "BlockOutbound");
    ++found;
  }
  if (found != 3) return false;
  state->blocking_outbound = all_block ? 1 : 0;
  return true;
}

QUOR_RESULT QueryKillSwitch(const QUOR_CLIENT& client, uint64_t deadline, QUOR_KILL_SWITCH* state,
                            QUOR_STATUS* status) {
  static const char* const kShowPolicy[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  QUOR_RESULT result = SendFirewallRequest(client, kShowPolicy, 4, 0, deadline, &reply, status);
  if (result != QUOR_OK) return result;
  // The service runs a show request whatever the policy: 'X' is no answer of its.
  if (reply.status == kFirewallReplyRefused) {
    return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_UNKNOWN_STATUS);
  }
  if (reply.status != kFirewallReplyRan || reply.exit_code != 0) {
    return Finish(status, QUOR_SYSTEM_ERROR);
  }
  if (!ReadKillSwitchPolicies(reply.output, reply.output_length, state)) {
    // The parser may have filled some of the texts before it failed, so they are emptied rather
    // than left as a partial answer.
    state->domain_policy[0] = state->private_policy[0] = state->public_policy[0] = '\0';
    return Finish(status, QUOR_PROTOCOL_ERROR, 0, QUOR_FAULT_BAD_OUTPUT);
  }
  // The service's own rule: set only when the value reads as a REG_DWORD equal to 1.
  uint32_t marker = 0;
  uint32_t error = os::RegGetDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, &marker);
  // A missing value or one of another type means that the marker is not set; other errors leave
  // the question open and fail the query.
  if (error != 0 && error != os::kErrorFileNotFound && error != kErrorUnsupportedType) {
    return Finish(status, QUOR_SYSTEM_ERROR, error);
  }
  state->marker_set = error == 0 && marker == kKillSwitchMarkerValue ? 1 : 0;
  return Finish(status, QUOR_OK);
}

}  // namespace quor::client
