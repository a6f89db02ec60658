/*
 * Cuts the text into NUL-terminated tokens inside the caller's own buffer, so the token pointers
 * last only as long as that buffer.
 */
#include "protocol/firewall_command_text.h"

namespace quor {

bool IsValidFirewallTextLength(std::size_t length) {
  return length >= 1 && length <= kMaxFirewallCommandText;
}

bool SplitFirewallCommandText(char* text, std::size_t length, FirewallTokens* tokens) {
  tokens->count = 0;
  if (!IsValidFirewallTextLength(length)) return false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= length; ++i) {
    // The position at length counts as a last separator, so a trailing LF leaves an empty token
    // and is refused.
    if (i == length || text[i] == '\n') {
      if (i == start || tokens->count == kMaxFirewallTokens) return false;
      text[i] = '\0';
      tokens->items[tokens->count++] = text + start;
      start = i + 1;
      continue;
    }
    if (!IsFirewallTokenByte(text[i])) return false;
  }
  return true;
}

}  // namespace quor
