// The client library's wire code over arbitrary bytes. The input's first byte chooses what is
// fuzzed. Firewall replies: the decoder's verdict must match the reply's own shape (a 'K' is
// accepted only when it is exactly as long as it announces). Firewall tokens: the rest is split
// at LF into tokens; whenever the library's encoder accepts them, the worker's own splitter
// must give back exactly the same tokens, and whatever the worker refuses the library must
// have refused first.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/wire.h"
#include "common/big_endian.h"
#include "protocol/firewall_command_text.h"

namespace {

void FuzzReply(const uint8_t* data, std::size_t size) {
  QUOR_FIREWALL_REPLY reply;
  QUOR_FAULT fault = QUOR_FAULT_NONE;
  QUOR_RESULT result = quor::client::DecodeFirewallReply(data, size, &reply, &fault);
  bool one_byte = size == 1 && (data[0] == 'X' || data[0] == 'E' || data[0] == 'D');
  bool whole_k = size >= 7 && data[0] == 'K' && quor::ReadBigEndian16(data + 5) <= 4096 &&
                 size == 7u + quor::ReadBigEndian16(data + 5);
  bool accepted = result == QUOR_OK || result == QUOR_DENIED;
  if (accepted != (one_byte || whole_k)) std::abort();
  if (result == QUOR_PROTOCOL_ERROR && fault == QUOR_FAULT_NONE) std::abort();
  if (whole_k && (reply.output_length != size - 7 ||
                  std::memcmp(reply.output, data + 7, reply.output_length) != 0)) {
    std::abort();
  }
}

void FuzzTokens(const uint8_t* data, std::size_t size) {
  std::vector<std::string> tokens(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      tokens.emplace_back();
    } else if (data[i] != 0) {
      tokens.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<const char*> pointers;
  for (const std::string& t : tokens) pointers.push_back(t.c_str());
  uint8_t request[quor::client::kFirewallRequestMax];
  std::size_t length = 0;
  bool encoded = quor::client::EncodeFirewallRequest(pointers.data(), pointers.size(), request,
                                                     &length) == QUOR_FAULT_NONE;
  // What the worker makes of the same tokens joined as the protocol joins them.
  std::string text;
  for (std::size_t i = 0; i < tokens.size(); ++i) text += (i > 0 ? "\n" : "") + tokens[i];
  std::string buffer = text + '\0';
  quor::FirewallTokens split;
  bool worker = quor::IsValidFirewallTextLength(text.size()) &&
                quor::SplitFirewallCommandText(buffer.data(), text.size(), &split);
  if (encoded != worker) std::abort();
  if (!encoded) return;
  std::size_t sent = quor::ReadBigEndian16(request + quor::kFirewallRequestMagicSize);
  if (sent != text.size() || length != quor::kFirewallRequestMagicSize + 2 + sent ||
      std::memcmp(request + quor::kFirewallRequestMagicSize + 2, text.data(), sent) != 0 ||
      split.count != tokens.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < split.count; ++i) {
    if (tokens[i] != split.items[i]) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] & 1) {
    FuzzReply(data + 1, size - 1);
  } else {
    FuzzTokens(data + 1, size - 1);
  }
  return 0;
}
