/*
 * Creates, opens, reconfigures, queries, stops and deletes Windows services, with one service
 * control manager call behind each operation. A caller starts with OpenServiceManager, passes that
 * handle to CreateServiceEntry or OpenServiceEntry, and uses the service handle it gets with the
 * remaining functions. Handles and strings are only cast at this border and no state is kept
 * between calls. Failure comes back as a zero handle or false, with the reason in the thread's
 * last error.
 */
#include "os/service_config.h"
#include "os/win32.h"

namespace quor::os {
namespace {

SC_HANDLE ToWin32(ScHandle h) {
  return reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(h));
}

// Needs no special case for failure: the SCM functions signal it with NULL, which becomes the
// value 0, and not with INVALID_HANDLE_VALUE.
ScHandle FromWin32(SC_HANDLE h) {
  return static_cast<ScHandle>(reinterpret_cast<std::uintptr_t>(h));
}

}  // namespace

ScHandle OpenServiceManager(uint32_t access) {
  return FromWin32(::OpenSCManagerW(nullptr, nullptr, access));
}

ScHandle CreateServiceEntry(ScHandle manager, const ServiceDefinition& s, uint32_t access) {
  // The three nulls are the load order group, its tag and the dependencies, so the service is
  // created with none of them.
  return FromWin32(::CreateServiceW(ToWin32(manager), Wide(s.name), Wide(s.display_name), access,
                                    s.service_type, s.start_type, s.error_control,
                                    Wide(s.command_line), nullptr, nullptr, nullptr,
                                    Wide(s.account), Wide(s.password)));
}

ScHandle OpenServiceEntry(ScHandle manager, const char16_t* name, uint32_t access) {
  return FromWin32(::OpenServiceW(ToWin32(manager), Wide(name), access));
}

bool ChangeServiceEntry(ScHandle service, const ServiceDefinition& s) {
  // In a change call null means "leave as it is": group, tag and dependencies stay, and so does
  // whatever text in `s` is null, such as the password.
  return ::ChangeServiceConfigW(ToWin32(service), s.service_type, s.start_type, s.error_control,
                                Wide(s.command_line), nullptr, nullptr, nullptr, Wide(s.account),
                                Wide(s.password), Wide(s.display_name)) != FALSE;
}

bool SetServiceDescription(ScHandle service, const char16_t* description) {
  SERVICE_DESCRIPTIONW info{};
  info.lpDescription = const_cast<wchar_t*>(Wide(description));
  return ::ChangeServiceConfig2W(ToWin32(service), SERVICE_CONFIG_DESCRIPTION, &info) != FALSE;
}

bool SetServiceDacl(ScHandle service, void* security_descriptor) {
  return ::SetServiceObjectSecurity(ToWin32(service), DACL_SECURITY_INFORMATION,
                                    security_descriptor) != FALSE;
}

bool QueryServiceProcess(ScHandle service, ServiceProcessStatus* status) {
  SERVICE_STATUS_PROCESS record{};
  DWORD needed = 0;
  // The local record is copied out only on success, so after a failure `*status` still holds what
  // the caller had in it.
  if (!::QueryServiceStatusEx(ToWin32(service), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&record), sizeof record, &needed)) {
    return false;
  }
  status->current_state = record.dwCurrentState;
  status->process_id = record.dwProcessId;
  status->win32_exit_code = record.dwWin32ExitCode;
  status->service_exit_code = record.dwServiceSpecificExitCode;
  return true;
}

bool SendServiceStop(ScHandle service) {
  SERVICE_STATUS status{};
  // True means the stop request was accepted, not that the service has stopped; a caller that must
  // wait can poll QueryServiceProcess.
  return ::ControlService(ToWin32(service), SERVICE_CONTROL_STOP, &status) != FALSE;
}

bool DeleteServiceEntry(ScHandle service) {
  // This only marks the service for deletion. The entry goes once the service has stopped and its
  // open handles are closed, so CloseServiceEntry must still follow.
  return ::DeleteService(ToWin32(service)) != FALSE;
}

bool CloseServiceEntry(ScHandle handle) {
  // A handle that was never opened counts as closed, so cleanup code can call this
  // unconditionally.
  if (handle == kNoScHandle) return true;
  return ::CloseServiceHandle(ToWin32(handle)) != FALSE;
}

}  // namespace quor::os
