/*
 * Connects a service process to the SCM. Win32 calls back through its own signatures, so the plain
 * function pointers are kept in two globals and called by the thunks. StartServiceDispatcher comes
 * first and blocks; the main function it leads to is the place to register the control handler,
 * whose returned handle ReportStatus needs.
 */
#include "os/service_control.h"
#include "os/win32.h"

namespace quor::os {
namespace {

// The dispatcher and the SCM call back through Win32 signatures; these forward to the logic.
ServiceMainFn g_main = nullptr;
// One slot for the whole process: a second registration replaces the handler, whatever name it is
// given.
ServiceControlFn g_control = nullptr;

void WINAPI ServiceMainThunk(DWORD, LPWSTR*) {
  g_main();
}

DWORD WINAPI ControlThunk(DWORD control, DWORD, LPVOID, LPVOID) {
  return g_control(control);
}

}  // namespace

bool StartServiceDispatcher(const char16_t* name, ServiceMainFn main) {
  // Set before the dispatcher starts, since ServiceMainThunk runs on another thread while this
  // call is still blocked.
  g_main = main;
  SERVICE_TABLE_ENTRYW table[] = {
      {const_cast<wchar_t*>(Wide(name)), ServiceMainThunk},
      {nullptr, nullptr},
  };
  return ::StartServiceCtrlDispatcherW(table) != FALSE;
}

ServiceStatusHandle RegisterServiceControlHandler(const char16_t* name, ServiceControlFn handler) {
  // Stored before registering, because a control can arrive as soon as Windows knows the handler,
  // and ControlThunk calls straight through this pointer.
  g_control = handler;
  SERVICE_STATUS_HANDLE handle = ::RegisterServiceCtrlHandlerExW(Wide(name), ControlThunk, nullptr);
  return static_cast<ServiceStatusHandle>(reinterpret_cast<std::uintptr_t>(handle));
}

bool ReportStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  SERVICE_STATUS record{};
  record.dwServiceType = status.service_type;
  record.dwCurrentState = status.current_state;
  record.dwControlsAccepted = status.controls_accepted;
  record.dwWin32ExitCode = status.win32_exit_code;
  record.dwServiceSpecificExitCode = status.service_specific_exit_code;
  record.dwCheckPoint = status.check_point;
  record.dwWaitHint = status.wait_hint;
  auto* win32 = reinterpret_cast<SERVICE_STATUS_HANDLE>(static_cast<std::uintptr_t>(handle));
  return ::SetServiceStatus(win32, &record) != FALSE;
}

}  // namespace quor::os
