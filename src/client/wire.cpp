/*
 * Turns client arguments into the bytes that go out, and the bytes that come back into QUOR_RESULT
 * and QUOR_FAULT codes. The encoders fill a buffer the caller owns, magic first and numbers
 * big-endian. No state is kept between calls. The two header encoders take their lengths
 * unchecked, so a configuration has to pass CheckConfiguration before its length is encoded.
 */
#include "client/wire.h"

#include <cstring>

#include "common/big_endian.h"
#include "protocol/status_bytes.h"

namespace quor::client {

void EncodeTunnelHeader(uint32_t config_length, uint32_t geoip_length, uint32_t geosite_length,
                        uint8_t header[kTunnelHeaderSize]) {
  std::memcpy(header, kTunnelRequestMagic, kTunnelRequestMagicSize);
  WriteBigEndian32(config_length, header + kTunnelRequestMagicSize);
  WriteBigEndian32(geoip_length, header + kTunnelRequestMagicSize + 4);
  WriteBigEndian32(geosite_length, header + kTunnelRequestMagicSize + 8);
}

void EncodeFrameHeader(uint32_t config_length, uint8_t header[kFrameHeaderSize]) {
  std::memcpy(header, kWorkerFrameMagic, kWorkerFrameMagicSize);
  WriteBigEndian32(config_length, header + kWorkerFrameMagicSize);
}

QUOR_FAULT CheckConfiguration(const char* config, std::size_t length) {
  // The null test comes first, so a null pointer with length 0 reports the null argument; the
  // length limit comes before memchr, so an oversized buffer is never scanned.
  if (config == nullptr) return QUOR_FAULT_NULL_ARGUMENT;
  if (length == 0 || length > QUOR_MAX_CONFIG_LENGTH) return QUOR_FAULT_CONFIG_LENGTH;
  if (std::memchr(config, 0, length) != nullptr) return QUOR_FAULT_CONFIG_NUL;
  return QUOR_FAULT_NONE;
}

QUOR_FAULT EncodeFirewallRequest(const char* const* tokens, std::size_t count,
                                 uint8_t request[kFirewallRequestMax], std::size_t* size) {
  *size = 0;
  if (tokens == nullptr && count > 0) return QUOR_FAULT_NULL_ARGUMENT;
  if (count == 0 || count > QUOR_FIREWALL_MAX_TOKENS) return QUOR_FAULT_TOKEN_COUNT;
  std::size_t text = 0;
  // The text is built behind the gap for the magic and the 2-byte length, because that length is
  // known only after the last token. Tokens "ab" and "c" give "ab\nc": the length field holds 4,
  // as separators count toward the limit too.
  uint8_t* out = request + kFirewallRequestMagicSize + 2;
  for (std::size_t i = 0; i < count; ++i) {
    const char* token = tokens[i];
    if (token == nullptr) return QUOR_FAULT_NULL_ARGUMENT;
    if (*token == 0) return QUOR_FAULT_TOKEN_BYTE;
    if (i > 0) {
      if (text >= QUOR_FIREWALL_MAX_TEXT) return QUOR_FAULT_TEXT_LENGTH;
      out[text++] = '\n';
    }
    for (const char* c = token; *c != 0; ++c) {
      if (!IsFirewallTokenByte(*c)) return QUOR_FAULT_TOKEN_BYTE;
      if (text >= QUOR_FIREWALL_MAX_TEXT) return QUOR_FAULT_TEXT_LENGTH;
      out[text++] = static_cast<uint8_t>(*c);
    }
  }
  std::memcpy(request, kFirewallRequestMagic, kFirewallRequestMagicSize);
  // The cast keeps the value only while QUOR_FIREWALL_MAX_TEXT stays at or below 65535.
  WriteBigEndian16(static_cast<uint16_t>(text), request + kFirewallRequestMagicSize);
  *size = kFirewallRequestMagicSize + 2 + text;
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
  if (status == kFirewallReplyRefused || status == kFirewallReplyFailed ||
      status == kStatusDenied) {
    // Stored before the size is judged, so the caller sees the status even when trailing bytes
    // turn the reply into a protocol error.
    reply->status = static_cast<char>(status);
    if (size != 1) {
      *fault = QUOR_FAULT_TRAILING_BYTES;
      return QUOR_PROTOCOL_ERROR;
    }
    return status == kStatusDenied ? QUOR_DENIED : QUOR_OK;
  }
  if (status != kFirewallReplyRan) {
    *fault = QUOR_FAULT_UNKNOWN_STATUS;
    return QUOR_PROTOCOL_ERROR;
  }
  reply->status = static_cast<char>(kFirewallReplyRan);
  if (size < kFirewallReplyHeadSize) {
    *fault = QUOR_FAULT_SHORT_REPLY;
    return QUOR_PROTOCOL_ERROR;
  }
  uint32_t length = ReadBigEndian16(bytes + 5);
  if (length > QUOR_FIREWALL_MAX_OUTPUT) {
    *fault = QUOR_FAULT_LENGTH_OVER_LIMIT;
    return QUOR_PROTOCOL_ERROR;
  }
  // The size must match exactly: with a length field of 10, 8 bytes of output are a short reply
  // and 12 leave trailing bytes. The exit code and output are filled only once this holds.
  if (size != kFirewallReplyHeadSize + length) {
    *fault =
        size < kFirewallReplyHeadSize + length ? QUOR_FAULT_SHORT_REPLY : QUOR_FAULT_TRAILING_BYTES;
    return QUOR_PROTOCOL_ERROR;
  }
  reply->exit_code = ReadBigEndian32(bytes + 1);
  reply->output_length = length;
  std::memcpy(reply->output, bytes + kFirewallReplyHeadSize, length);
  return QUOR_OK;
}

QUOR_RESULT TunnelStatusResult(uint8_t byte, bool via_service) {
  switch (byte) {
    case kStatusRunning:
      return QUOR_TUNNEL_RUNNING;
    case kStatusConfigRefused:
      return QUOR_CONFIG_REFUSED;
    case kStatusError:
      return QUOR_TUNNEL_FAILED;
    case kStatusFilterConflict:
      return QUOR_FILTERING_CONFLICT;
    case kStatusAdapter:
      return QUOR_ADAPTER_FAILURE;
    case kStatusTunLibrary:
      return QUOR_WINTUN_MISSING;
    case kStatusBusy:
      return via_service ? QUOR_BUSY : QUOR_PROTOCOL_ERROR;
    case kStatusDenied:
      return via_service ? QUOR_DENIED : QUOR_PROTOCOL_ERROR;
    default:
      return QUOR_PROTOCOL_ERROR;
  }
}

}  // namespace quor::client
