#include "client/wire.h"

#include <cstring>

#include "common/big_endian.h"

namespace quor::client {

void EncodeTunnelHeader(uint32_t config_length, uint32_t geoip_length, uint32_t geosite_length,
                        uint8_t header[kTunnelHeaderSize]) {
  std::memcpy(header, kWorkerMagic, kWorkerMagicSize);
  WriteBigEndian32(config_length, header + kWorkerMagicSize);
  WriteBigEndian32(geoip_length, header + kWorkerMagicSize + 4);
  WriteBigEndian32(geosite_length, header + kWorkerMagicSize + 8);
}

void EncodeFrameHeader(uint32_t config_length, uint8_t header[kFrameHeaderSize]) {
  std::memcpy(header, kWorkerMagic, kWorkerMagicSize);
  WriteBigEndian32(config_length, header + kWorkerMagicSize);
}

QUOR_FAULT CheckConfiguration(const char* config, std::size_t length) {
  if (config == nullptr) return QUOR_FAULT_NULL_ARGUMENT;
  if (length == 0 || length > QUOR_MAX_CONFIG_LENGTH) return QUOR_FAULT_CONFIG_LENGTH;
  if (std::memchr(config, 0, length) != nullptr) return QUOR_FAULT_CONFIG_NUL;
  return QUOR_FAULT_NONE;
}

namespace {

// The bytes a token may hold: printable ASCII without space and '"'.
bool IsTokenByte(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte >= 0x21 && byte <= 0x7E && byte != '"';
}

}  // namespace

QUOR_FAULT EncodeFirewallRequest(const char* const* tokens, std::size_t count,
                                 uint8_t request[kFirewallRequestMax], std::size_t* size) {
  *size = 0;
  if (tokens == nullptr && count > 0) return QUOR_FAULT_NULL_ARGUMENT;
  if (count == 0 || count > QUOR_FIREWALL_MAX_TOKENS) return QUOR_FAULT_TOKEN_COUNT;
  std::size_t text = 0;
  uint8_t* out = request + kFirewallMagicSize + 2;
  for (std::size_t i = 0; i < count; ++i) {
    const char* token = tokens[i];
    if (token == nullptr) return QUOR_FAULT_NULL_ARGUMENT;
    if (*token == 0) return QUOR_FAULT_TOKEN_BYTE;
    if (i > 0) {
      if (text >= QUOR_FIREWALL_MAX_TEXT) return QUOR_FAULT_TEXT_LENGTH;
      out[text++] = '\n';
    }
    for (const char* c = token; *c != 0; ++c) {
      if (!IsTokenByte(*c)) return QUOR_FAULT_TOKEN_BYTE;
      if (text >= QUOR_FIREWALL_MAX_TEXT) return QUOR_FAULT_TEXT_LENGTH;
      out[text++] = static_cast<uint8_t>(*c);
    }
  }
  std::memcpy(request, kFirewallMagic, kFirewallMagicSize);
  WriteBigEndian16(static_cast<uint16_t>(text), request + kFirewallMagicSize);
  *size = kFirewallMagicSize + 2 + text;
  return QUOR_FAULT_NONE;
}

QUOR_RESULT DecodeFirewallReply(const uint8_t* bytes, std::size_t size, QUOR_FIREWALL_REPLY* reply,
                                QUOR_FAULT* fault) {
  *fault = QUOR_FAULT_NONE;
  reply->status = 0;
  reply->exit_code = 0;
  reply->output_length = 0;
  if (size == 0) return QUOR_CONNECTION_CLOSED;
  uint8_t status = bytes[0];
  if (status == 'X' || status == 'E' || status == 'D') {
    reply->status = static_cast<char>(status);
    if (size != 1) {
      *fault = QUOR_FAULT_TRAILING_BYTES;
      return QUOR_PROTOCOL_ERROR;
    }
    return status == 'D' ? QUOR_DENIED : QUOR_OK;
  }
  if (status != 'K') {
    *fault = QUOR_FAULT_UNKNOWN_STATUS;
    return QUOR_PROTOCOL_ERROR;
  }
  reply->status = 'K';
  if (size < kFirewallReplyHead) {
    *fault = QUOR_FAULT_SHORT_REPLY;
    return QUOR_PROTOCOL_ERROR;
  }
  uint32_t length = ReadBigEndian16(bytes + 5);
  if (length > QUOR_FIREWALL_MAX_OUTPUT) {
    *fault = QUOR_FAULT_LENGTH_OVER_LIMIT;
    return QUOR_PROTOCOL_ERROR;
  }
  if (size != kFirewallReplyHead + length) {
    *fault =
        size < kFirewallReplyHead + length ? QUOR_FAULT_SHORT_REPLY : QUOR_FAULT_TRAILING_BYTES;
    return QUOR_PROTOCOL_ERROR;
  }
  reply->exit_code = ReadBigEndian32(bytes + 1);
  reply->output_length = length;
  std::memcpy(reply->output, bytes + kFirewallReplyHead, length);
  return QUOR_OK;
}

QUOR_RESULT TunnelStatusResult(uint8_t byte, bool via_service) {
  switch (byte) {
    case 'R':
      return QUOR_TUNNEL_RUNNING;
    case 'C':
      return QUOR_CONFIG_REFUSED;
    case 'E':
      return QUOR_TUNNEL_FAILED;
    case 'W':
      return QUOR_FILTERING_CONFLICT;
    case 'A':
      return QUOR_ADAPTER_FAILURE;
    case 'L':
      return QUOR_WINTUN_MISSING;
    case 'B':
      return via_service ? QUOR_BUSY : QUOR_PROTOCOL_ERROR;
    case 'D':
      return via_service ? QUOR_DENIED : QUOR_PROTOCOL_ERROR;
    default:
      return QUOR_PROTOCOL_ERROR;
  }
}

}  // namespace quor::client
