// The client's side of the wire formats: the tunnel request and worker frame headers, the
// firewall request, and the meaning of the bytes that come back. Pure, so that each encoder can
// be checked against the worker's own parser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/firewall_command_text.h"
#include "protocol/firewall_wire.h"
#include "protocol/tunnel_request.h"
#include "protocol/worker_frame.h"
#include "quorclient.h"

namespace quor::client {

inline constexpr std::size_t kTunnelHeaderSize = kTunnelRequestMagicSize + kTunnelRequestSizesSize;
inline constexpr std::size_t kFrameHeaderSize = kWorkerFrameMagicSize + 4;

inline constexpr std::size_t kFirewallRequestMax =
    kFirewallRequestMagicSize + 2 + QUOR_FIREWALL_MAX_TEXT;
inline constexpr std::size_t kFirewallReplyMax = kFirewallReplyHeadSize + QUOR_FIREWALL_MAX_OUTPUT;

// The header's limits are the protocol's.
static_assert(QUOR_MAX_CONFIG_LENGTH == kMaxConfigurationLength &&
              QUOR_MAX_CONFIG_LENGTH == kMaxWorkerFrameConfig);
static_assert(QUOR_MAX_GEO_LENGTH == kMaxGeoFileSize);
static_assert(QUOR_FIREWALL_MAX_TOKENS == kMaxFirewallTokens);
static_assert(QUOR_FIREWALL_MAX_TEXT == kMaxFirewallCommandText);
static_assert(QUOR_FIREWALL_MAX_OUTPUT == kMaxFirewallOutput);

// The magic and L, G, S big-endian.
void EncodeTunnelHeader(uint32_t config_length, uint32_t geoip_length, uint32_t geosite_length,
                        uint8_t header[kTunnelHeaderSize]);
// The magic and N big-endian.
void EncodeFrameHeader(uint32_t config_length, uint8_t header[kFrameHeaderSize]);

// A configuration the request and the frame can carry: 1..64 MiB, no NUL byte.
QUOR_FAULT CheckConfiguration(const char* config, std::size_t length);

// The whole firewall request for these tokens; QUOR_FAULT_NONE with `*size` set, or the rule
// the tokens break (nothing is written then that may be sent).
QUOR_FAULT EncodeFirewallRequest(const char* const* tokens, std::size_t count,
                                 uint8_t request[kFirewallRequestMax], std::size_t* size);

// Judges a whole firewall reply (everything the service wrote before it closed the pipe):
// QUOR_OK for 'K', 'X' or 'E' with `reply` filled, QUOR_DENIED for 'D', QUOR_CONNECTION_CLOSED
// for nothing, QUOR_PROTOCOL_ERROR with `*fault` for anything else.
QUOR_RESULT DecodeFirewallReply(const uint8_t* bytes, std::size_t size, QUOR_FIREWALL_REPLY* reply,
                                QUOR_FAULT* fault);

// The result a tunnel status byte stands for; QUOR_PROTOCOL_ERROR for a byte outside the
// table (the service's 'B' and 'D' only count on the service pipe).
QUOR_RESULT TunnelStatusResult(uint8_t byte, bool via_service);

}  // namespace quor::client
