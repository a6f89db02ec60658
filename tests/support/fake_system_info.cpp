#include "support/fake_system_info.h"

#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct SystemInfo {
  os::UtcTime time{2026, 3, 14, 15, 9, 26};
  os::UtcTime boot{2026, 3, 14, 8, 0, 0};
  os::WindowsVersion version{10, 0, 19045};
};

SystemInfo& S() {
  static SystemInfo info;
  return info;
}

void ResetSystemInfo() {
  S() = SystemInfo{};
}
const bool registered = (RegisterReset(ResetSystemInfo), true);

}  // namespace

void SetUtcTime(const os::UtcTime& time) {
  S().time = time;
}

void SetBootTime(const os::UtcTime& time) {
  S().boot = time;
}

void SetWindowsVersion(const os::WindowsVersion& version) {
  S().version = version;
}

}  // namespace quor::fake

namespace quor::os {

UtcTime UtcNow() {
  return fake::S().time;
}

UtcTime BootTime() {
  return fake::S().boot;
}

// On failure *version is left untouched.
bool GetWindowsVersion(WindowsVersion* version) {
  if (fake::ShouldFail("RtlGetVersion")) return false;
  *version = fake::S().version;
  return true;
}

}  // namespace quor::os
