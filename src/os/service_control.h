// The service control manager's side of a running service: the dispatcher, the control handler
// registration and status reports.
#pragma once

#include <cstdint>

namespace quor::os {

using ServiceMainFn = void (*)();
using ServiceControlFn = uint32_t (*)(uint32_t control);

enum class ServiceStatusHandle : std::uintptr_t {};
inline constexpr ServiceStatusHandle kNoServiceStatus{};

// The SERVICE_STATUS record, field for field.
struct ServiceStatus {
  uint32_t service_type;
  uint32_t current_state;
  uint32_t controls_accepted;
  uint32_t win32_exit_code;
  uint32_t service_specific_exit_code;
  uint32_t check_point;
  uint32_t wait_hint;
};

// StartServiceCtrlDispatcherW with the table {name, main}, {NULL, NULL}. Returns once the
// service has stopped, or at once (false, 1063) when the process was not started by the SCM.
// The service's arguments are not passed on: this service takes none.
bool StartServiceDispatcher(const char16_t* name, ServiceMainFn main);

// RegisterServiceCtrlHandlerExW with a null context; the handler sees only the control code.
ServiceStatusHandle RegisterServiceControlHandler(const char16_t* name, ServiceControlFn handler);

bool ReportStatus(ServiceStatusHandle handle, const ServiceStatus& status);

}  // namespace quor::os
