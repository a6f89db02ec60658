// Whether a SID counts as trusted: the Administrators group, LocalSystem, the TrustedInstaller
// service, or a user account that belongs to the local Administrators group, directly or
// through nested groups.
#pragma once

#include <cstdint>

#include "common/bounded_text.h"
#include "trust/sid.h"

namespace quor {

// An account as LookupAccountSidW names it on the local computer.
inline constexpr std::size_t kAccountNameUnits = 256;
struct AccountName {
  BoundedText<char16_t, kAccountNameUnits> name;
  BoundedText<char16_t, kAccountNameUnits> domain;
  uint32_t sidType = 0;
};

// False when the SID does not resolve, or a name does not fit.
bool LookUpAccount(SidBytes sid, AccountName* account);

// Nothing is cached: every call asks the account database afresh.
bool IsTrustedPrincipal(SidBytes sid);

}  // namespace quor
