// Objects the trust rule accepts that an individual account could still change. The rule
// counts member accounts of Administrators as trusted; but under UAC such an account's
// unelevated programs keep its own SID enabled (only the Administrators group is deny-only),
// and an owner may always rewrite the DACL. So an object owned by, or writable through an ACE
// for, an individual account rather than Administrators, SYSTEM or TrustedInstaller is a WARN:
// unelevated malware in that account could change it. A default installation has none.
#pragma once

#include <string>

#include "doctor/check_result.h"

namespace quor::doctor {

// Notes one WARN for the object at `path` (already judged trusted) when its owner or a DACL
// entry granting a right to change it names an individual account, with the icacls commands
// that give it back to Administrators. Security that cannot be read is left to the trust rule.
void NoteIndividualAccounts(CheckResult* result, const std::string& what, const char16_t* path);

}  // namespace quor::doctor
