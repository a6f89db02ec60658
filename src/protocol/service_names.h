// The QuorTunnel service as the service manager knows it: what the worker registers, and what
// the client library and quor-doctor look for.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr char16_t kServiceName[] = u"QuorTunnel";
inline constexpr char16_t kServiceDisplayName[] = u"QUOR Tunnel";
inline constexpr char16_t kServiceDescription[] =
    u"Creates the QUOR VPN TUN adapter for signed-in users without administrator prompts.";
// How it is registered: an own-process, demand-start service running as LocalSystem, its
// command line the worker's path in quotes, a space and kModeService.
inline constexpr uint32_t kServiceWin32OwnProcess = 0x10;
inline constexpr uint32_t kServiceDemandStart = 3;
inline constexpr char16_t kServiceAccount[] = u"LocalSystem";
inline constexpr std::size_t kServiceCommandLineCapacity = 276;

// LocalSystem: query, start, stop, read; Administrators: that and change, delete, take over;
// Interactive Users: query status and start only.
inline constexpr char16_t kServiceDaclSddl[] =
    u"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRP;;;IU)";

}  // namespace quor
