// The report's header: this tool's version, when it ran (UTC), and the Windows it ran on.
#include <cstdio>

#include "doctor/doctor.h"
#include "os/system_info.h"

#ifndef QUOR_DOCTOR_VERSION
#error "the build defines QUOR_DOCTOR_VERSION"
#endif

namespace quor::doctor {

ReportHeader DescribeRun() {
  ReportHeader header;
  header.tool_version = QUOR_DOCTOR_VERSION;
  const os::UtcTime now = os::UtcNow();
  char text[48];  // room for any field values, so the format cannot be cut
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", unsigned{now.year},
                unsigned{now.month}, unsigned{now.day}, unsigned{now.hour}, unsigned{now.minute},
                unsigned{now.second});
  header.generated_at = text;
  os::WindowsVersion version;
  if (os::GetWindowsVersion(&version)) {
    header.os = "Windows " + std::to_string(version.major) + "." + std::to_string(version.minor) +
                " build " + std::to_string(version.build);
  }
  return header;
}

}  // namespace quor::doctor
