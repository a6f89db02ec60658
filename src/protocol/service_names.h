// The QuorTunnel service as the service manager knows it: what the worker registers, and what
// the client library and quor-doctor look for.
#pragma once

#include <cstddef>

namespace quor {

inline constexpr char16_t kServiceName[] = u"QuorTunnel";
inline constexpr char16_t kServiceDisplayName[] = u"QUOR Tunnel";
inline constexpr char16_t kServiceDescription[] =
    u"Creates the QUOR VPN TUN adapter for signed-in users without administrator prompts.";
// LocalSystem: query, start, stop, read; Administrators: that and change, delete, take over;
// Interactive Users: query status and start only.
inline constexpr char16_t kServiceDaclSddl[] =
    u"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";

}  // namespace quor
