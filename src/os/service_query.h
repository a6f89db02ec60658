// Reading a service's registration and security back, as a support tool checks them: what
// QueryServiceConfigW and QueryServiceObjectSecurity report, without changing anything.
#pragma once

#include <cstdint>

#include "os/security.h"
#include "os/service_config.h"

namespace quor::os {

inline constexpr uint32_t kServiceQueryConfig = 0x0001;
inline constexpr uint32_t kReadControl = 0x00020000;

inline constexpr std::size_t kServiceTextUnits = 1024;

// The items of QUERY_SERVICE_CONFIGW a check looks at. Texts are NUL-terminated.
struct ServiceConfiguration {
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  char16_t command_line[kServiceTextUnits] = {};
  char16_t account[kServiceTextUnits] = {};
};

// QueryServiceConfigW on a handle opened with kServiceQueryConfig. False (last error 122) when a
// text does not fit.
bool QueryServiceConfiguration(ScHandle service, ServiceConfiguration* configuration);

inline constexpr uint32_t kScManagerEnumerateService = 0x0004;

// One entry of the service manager's list of Win32 services.
struct ServiceListEntry {
  char16_t name[257] = {};  // a service name is at most 256 characters
  uint32_t current_state = 0;
  uint32_t process_id = 0;  // 0 unless it runs
};
using ServiceVisitor = bool (*)(const ServiceListEntry& service, void* context);

// EnumServicesStatusExW(SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL) on a manager
// opened with kScManagerEnumerateService, page by page: calls `visit` for each service until it
// answers false. False (with the last error) when a page cannot be read.
bool ListServices(ScHandle manager, ServiceVisitor visit, void* context);

// QueryServiceObjectSecurity(DACL_SECURITY_INFORMATION) on a handle opened with kReadControl,
// into a descriptor the caller releases with FreeSecurityDescriptor. The owner is not asked for.
// Returns the Win32 status (0 on success).
uint32_t QueryServiceSecurity(ScHandle service, FileSecurity* security);

}  // namespace quor::os
