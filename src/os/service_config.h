// The service control manager's configuration side, as the installer modes use it: create,
// open, reconfigure, secure, stop and delete one service.
#pragma once

#include <cstdint>

namespace quor::os {

enum class ScHandle : std::uintptr_t {};
inline constexpr ScHandle kNoScHandle{};

inline constexpr uint32_t kScManagerConnect = 0x0001;
inline constexpr uint32_t kScManagerCreateService = 0x0002;
inline constexpr uint32_t kServiceAllAccess = 0xF01FF;
inline constexpr uint32_t kServiceQueryStatus = 0x0004;
inline constexpr uint32_t kServiceStop = 0x0020;
inline constexpr uint32_t kDelete = 0x00010000;

inline constexpr uint32_t kErrorServiceMarkedForDelete = 1072;
inline constexpr uint32_t kErrorServiceExists = 1073;
inline constexpr uint32_t kErrorServiceDoesNotExist = 1060;

// The items CreateServiceW and ChangeServiceConfigW take. Load order group, tag and
// dependencies are always none (on a change: left as they are).
struct ServiceDefinition {
  const char16_t* name;
  const char16_t* display_name;
  uint32_t service_type;
  uint32_t start_type;
  uint32_t error_control;
  const char16_t* command_line;
  const char16_t* account;   // nullptr: LocalSystem on creation
  const char16_t* password;  // nullptr: none
};

// OpenSCManagerW on the local machine's default database.
ScHandle OpenServiceManager(uint32_t access);
ScHandle CreateServiceEntry(ScHandle manager, const ServiceDefinition& service, uint32_t access);
ScHandle OpenServiceEntry(ScHandle manager, const char16_t* name, uint32_t access);
// ChangeServiceConfigW with every item of `service` but its name.
bool ChangeServiceEntry(ScHandle service, const ServiceDefinition& definition);
// ChangeServiceConfig2W(SERVICE_CONFIG_DESCRIPTION).
bool SetServiceDescription(ScHandle service, const char16_t* description);
// SetServiceObjectSecurity(DACL_SECURITY_INFORMATION).
bool SetServiceDacl(ScHandle service, void* security_descriptor);

struct ServiceProcessStatus {
  uint32_t current_state = 0;
  uint32_t process_id = 0;
  uint32_t win32_exit_code = 0;    // dwWin32ExitCode: 1066 says to read the next one
  uint32_t service_exit_code = 0;  // dwServiceSpecificExitCode
};
// QueryServiceStatusEx(SC_STATUS_PROCESS_INFO).
bool QueryServiceProcess(ScHandle service, ServiceProcessStatus* status);
// ControlService(SERVICE_CONTROL_STOP).
bool SendServiceStop(ScHandle service);
// DeleteService.
bool DeleteServiceEntry(ScHandle service);
// CloseServiceHandle; kNoScHandle is ignored.
bool CloseServiceEntry(ScHandle handle);

}  // namespace quor::os
