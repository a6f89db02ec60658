/*
 * Asks netsh for the firewall policy of all profiles and reduces the answer to one
 * FirewallPolicyState. QueryFirewallPolicyState runs the command through RunNetsh and hands the
 * captured bytes to ReadFirewallPolicyOutput, which counts words found by Matches and starts no
 * process itself.
 */
#include "netsh/firewall_policy.h"

#include <cstring>

#include "netsh/netsh_runner.h"

namespace quor {
namespace {

bool Matches(const uint8_t* text, std::size_t length, std::size_t at, const char* word) {
  std::size_t n = std::strlen(word);
  // Testing `at` first keeps the subtraction from wrapping round. Only the text is folded to lower
  // case, so `word` must already be lower case.
  if (at > length || length - at < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    uint8_t c = text[at + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c - 'A' + 'a');
    if (c != static_cast<uint8_t>(word[i])) return false;
  }
  return true;
}

}  // namespace

FirewallPolicyState ReadFirewallPolicyOutput(const uint8_t* output, std::size_t length) {
  const void* nul = std::memchr(output, 0, length);
  if (nul != nullptr) length = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - output);
  if (length == 0) return FirewallPolicyState::Unrecognised;
  std::size_t outbound = 0;
  std::size_t allow = 0;
  std::size_t block = 0;
  for (std::size_t i = 0; i < length; ++i) {
    if (Matches(output, length, i, "outbound")) ++outbound;
    // The comma is part of the word: "BlockInboundAlways,AllowOutbound" adds to `outbound` but to
    // neither pair count, so the result is Unrecognised.
    if (Matches(output, length, i, "blockinbound,")) {
      std::size_t j = i + std::strlen("blockinbound,");
      while (j < length && (output[j] == ' ' || output[j] == '\t')) ++j;
      if (Matches(output, length, j, "allowoutbound")) {
        ++allow;
      } else if (Matches(output, length, j, "blockoutbound")) {
        ++block;
      }
    }
  }
  // Two allowing pairs and one blocking pair pass this test, and the single block then gives
  // BlockingOutbound.
  if (outbound != 3 || allow + block != 3) return FirewallPolicyState::Unrecognised;
  return block >= 1 ? FirewallPolicyState::BlockingOutbound : FirewallPolicyState::AllowingOutbound;
}

FirewallPolicyState QueryFirewallPolicyState(const char16_t* client_image_path) {
  static const char* const kShowPolicy[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  uint8_t output[kNetshOutputBytes];
  uint32_t length = 0;
  uint32_t exit_code = 0;
  // exit_code starts at 0 and stays so when RunNetsh fails, so its return value has to be tested
  // as well.
  if (!RunNetsh(kShowPolicy, 4, client_image_path, &exit_code, output, &length) || exit_code != 0) {
    return FirewallPolicyState::QueryFailed;
  }
  return ReadFirewallPolicyOutput(output, length);
}

}  // namespace quor
