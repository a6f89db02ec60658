// A kill-switch firewall request on the service pipe, as bytes.
//
// Request: "QUOR-FIREWALL/1\n", a 16-bit big-endian text length L (1..1024), L bytes of command
// text (firewall_command_text.h). Reply: 'K', netsh's exit code (32-bit big-endian), the output
// length N (16-bit big-endian, 0..4096) and N output bytes; or one byte: 'X' (refused, nothing
// ran), 'E' (the permitted command could not be run or its result collected), 'D' (the client
// was not admitted; status_bytes.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char kFirewallRequestMagic[] = "QUOR-FIREWALL/1\n";
inline constexpr std::size_t kFirewallRequestMagicSize = 16;

inline constexpr uint8_t kFirewallReplyRan = 'K';
inline constexpr uint8_t kFirewallReplyRefused = 'X';
inline constexpr uint8_t kFirewallReplyFailed = 'E';
inline constexpr std::size_t kFirewallReplyHeadSize = 7;
inline constexpr std::size_t kMaxFirewallOutput = 4096;

}  // namespace quor
