// The tunnel request a client writes after the handshake: the magic, three big-endian sizes,
// the configuration and the two geo payloads. The header parser is pure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char kTunnelRequestMagic[] = "QUOR-WORKER/1\n";
inline constexpr std::size_t kTunnelRequestMagicSize = 14;
inline constexpr std::size_t kTunnelRequestSizesSize = 12;
inline constexpr uint32_t kMaxConfigurationLength = 67108864;  // 64 MiB
inline constexpr uint32_t kMaxGeoFileSize = 536870912;         // 512 MiB each

// The whole request, geo payloads included, must arrive within this of the handshake's end.
inline constexpr uint64_t kRequestDeadlineMs = 55000;

struct TunnelRequestSizes {
  uint32_t configuration = 0;  // L
  uint32_t geoip = 0;          // G
  uint32_t geosite = 0;        // S
};

// The 14 bytes are the magic, byte for byte.
bool IsTunnelRequestMagic(const uint8_t* bytes);

// Decodes L, G and S from the 12 bytes after the magic; false when L is 0 or above
// kMaxConfigurationLength, or G or S is above kMaxGeoFileSize.
bool ParseTunnelRequestHeader(const uint8_t* bytes, TunnelRequestSizes* sizes);

}  // namespace quor
