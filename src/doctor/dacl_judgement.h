// Judging a live object's DACL against the one its creator sets: a right that lets an
// untrusted account take the object over is FAIL; any other difference is WARN.
#pragma once

#include <cstdint>
#include <string>

#include "doctor/acl_compare.h"
#include "doctor/check_result.h"
#include "os/security.h"

namespace quor::doctor {

// Change configuration, delete, write DAC or owner, and the generic rights that include them.
inline constexpr uint32_t kServiceTakeOverRights = 0x520D0002;
// Create another pipe instance (so a squatter can answer clients), delete, write DAC or owner.
inline constexpr uint32_t kPipeTakeOverRights = 0x520D0004;

struct DaclExpectation {
  const char* object;  // "the service", "the pipe"
  const char16_t* sddl;
  const char* setter;  // who sets it: "--install-service", "the service's listener"
  GenericMapping mapping;
  uint32_t take_over_rights;
  const char* fix;
};

void JudgeDacl(CheckResult* result, const os::FileSecurity& actual,
               const DaclExpectation& expected);

}  // namespace quor::doctor
