/*
 * Recognises a request's magic and decodes its three sizes; neither function takes a length, so
 * the caller must supply 14 and 12 readable bytes.
 */
#include "protocol/tunnel_request.h"

#include <cstring>

#include "common/big_endian.h"

namespace quor {

bool IsTunnelRequestMagic(const uint8_t* bytes) {
  return std::memcmp(bytes, kTunnelRequestMagic, kTunnelRequestMagicSize) == 0;
}

bool ParseTunnelRequestHeader(const uint8_t* bytes, TunnelRequestSizes* sizes) {
  // Decoding into a local leaves the caller's sizes untouched when the header is refused.
  TunnelRequestSizes parsed;
  parsed.configuration = ReadBigEndian32(bytes);
  parsed.geoip = ReadBigEndian32(bytes + 4);
  parsed.geosite = ReadBigEndian32(bytes + 8);
  if (parsed.configuration == 0 || parsed.configuration > kMaxConfigurationLength) return false;
  if (parsed.geoip > kMaxGeoFileSize || parsed.geosite > kMaxGeoFileSize) return false;
  *sizes = parsed;
  return true;
}

}  // namespace quor
