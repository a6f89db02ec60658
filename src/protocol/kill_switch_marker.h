// The service's own note that the outbound block in force is one it switched on (HKLM). Set
// only when it reads as a REG_DWORD equal to 1; removed, never written as 0. quor-doctor reads
// it with the same rule.
#pragma once

#include <cstdint>

namespace quor {

inline constexpr char16_t kKillSwitchMarkerKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters";
inline constexpr char16_t kKillSwitchMarkerName[] = u"KillSwitchBlock";
inline constexpr uint32_t kKillSwitchMarkerValue = 1;

}  // namespace quor
