// Firewall request text through the worker's tokeniser and whitelist: no crash, no read past the
// text, and a few properties every accepted text must have.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/firewall_command_text.h"
#include "protocol/firewall_whitelist.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Exactly L bytes and the one the splitter may overwrite, so ASan sees any overrun.
  std::vector<char> text(data, data + size);
  text.push_back('\0');
  quor::FirewallTokens tokens;
  if (!quor::SplitFirewallCommandText(text.data(), size, &tokens)) return 0;

  Require(size >= 1 && size <= quor::kMaxFirewallCommandText);
  Require(tokens.count >= 1 && tokens.count <= quor::kMaxFirewallTokens);
  std::string joined;
  for (std::size_t i = 0; i < tokens.count; ++i) {
    std::size_t length = std::strlen(tokens.items[i]);
    Require(length > 0);
    for (std::size_t k = 0; k < length; ++k) {
      auto byte = static_cast<unsigned char>(tokens.items[i][k]);
      Require(byte >= 0x21 && byte <= 0x7E && byte != '"');
    }
    joined += (i == 0 ? "" : "\n") + std::string(tokens.items[i]);
  }
  Require(joined == std::string(reinterpret_cast<const char*>(data), size));

  quor::FirewallCommandKind kind = quor::ClassifyFirewallCommand(tokens.items, tokens.count);
  Require(kind == quor::ClassifyFirewallCommand(tokens.items, tokens.count));
  if (kind != quor::FirewallCommandKind::NotAllowed) {
    Require(std::strcmp(tokens.items[0], "advfirewall") == 0);
  }
  if (kind == quor::FirewallCommandKind::AddRule) {
    // Only the bare program= may stand for a path; no other token carries one.
    for (std::size_t i = 8; i < tokens.count; ++i) {
      const char* t = tokens.items[i];
      Require(std::strncmp(t, "program=", 8) != 0 || t[8] == '\0');
      Require(std::strchr(t, '\\') == nullptr);
    }
  }
  return 0;
}
