// The command text of a firewall request: netsh arguments, one token per line. Pure, so that the
// client-side checker and the fuzzer run exactly the worker's own rules.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr std::size_t kMaxFirewallCommandText = 1024;
inline constexpr std::size_t kMaxFirewallTokens = 16;

// The bytes a token may hold: printable ASCII without space and '"'.
constexpr bool IsFirewallTokenByte(char c) {
  return static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7E && c != '"';
}

struct FirewallTokens {
  const char* items[kMaxFirewallTokens];
  std::size_t count = 0;
};

// The length field's rule: 1..1024 bytes.
bool IsValidFirewallTextLength(std::size_t length);

// Cuts text[0, length) into tokens in place by writing NUL over each separating LF and at
// text[length], which must exist. Tokens are separated by single LF bytes, are never empty, are
// made of the bytes 0x21..0x7E other than '"', and number at most 16. False when any rule is
// broken; `tokens` then holds nothing usable.
bool SplitFirewallCommandText(char* text, std::size_t length, FirewallTokens* tokens);

}  // namespace quor
