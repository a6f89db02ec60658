// Output of "advfirewall show allprofiles firewallpolicy" through the worker's reader, judged
// against a plain reading of the rule: text up to the first NUL, ASCII case folded; three
// mentions of "outbound", each the policy after a "blockinbound," (spaces and tabs between).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "service/firewall_request.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

quor::FirewallPolicyState Expected(const uint8_t* data, std::size_t size) {
  using quor::FirewallPolicyState;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  if (text.empty()) return FirewallPolicyState::Unrecognised;
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  int outbound = 0;
  for (std::size_t at = text.find("outbound"); at != std::string::npos;
       at = text.find("outbound", at + 1)) {
    ++outbound;
  }
  int allow = 0;
  int block = 0;
  const std::string pair = "blockinbound,";
  for (std::size_t at = text.find(pair); at != std::string::npos; at = text.find(pair, at + 1)) {
    std::size_t policy = text.find_first_not_of(" \t", at + pair.size());
    if (policy == std::string::npos) continue;
    if (text.compare(policy, 13, "allowoutbound") == 0) ++allow;
    if (text.compare(policy, 13, "blockoutbound") == 0) ++block;
  }
  if (outbound != 3 || allow + block != 3) return FirewallPolicyState::Unrecognised;
  return block > 0 ? FirewallPolicyState::BlockingOutbound : FirewallPolicyState::AllowingOutbound;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // An exact copy, so that ASan sees a read past the output's end; never a null pointer, which
  // the caller's buffer never is either.
  std::unique_ptr<uint8_t[]> output(new uint8_t[size]);
  if (size > 0) std::memcpy(output.get(), data, size);
  quor::FirewallPolicyState state = quor::ReadFirewallPolicyOutput(output.get(), size);
  Require(state == Expected(data, size));
  Require(state != quor::FirewallPolicyState::QueryFailed);
  return 0;
}
