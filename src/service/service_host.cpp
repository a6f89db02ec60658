#include "service/service_host.h"

#include <atomic>
#include <mutex>

#include "common/exit_codes.h"
#include "os/event.h"
#include "os/process_ids.h"
#include "os/service_control.h"
#include "service/pipe_listener.h"

namespace quor {
namespace {

constexpr uint32_t kStartPendingHintMs = 5000;
constexpr uint32_t kStopPendingHintMs = 20000;

// Shared by the dispatcher thread (controls) and the service thread (listener).
os::Handle g_stop_event = os::kNoHandle;
std::atomic<std::uintptr_t> g_status_handle{0};
// The handler and the listener may report at nearly the same time: a checkpoint is taken and
// sent as one step, so the manager sees them in order, and nothing follows STOPPED (a late
// STOP_PENDING would leave the service shown as stopping, its exit code lost).
std::mutex g_report_lock;
uint32_t g_checkpoint = 1;
bool g_stopped = false;

}  // namespace

int RunServiceHost() {
  g_stop_event = os::CreateManualResetEvent();  // a failure is acted on by ServiceMain
  return os::StartServiceDispatcher(kServiceName, ServiceMain) ? EX_OK : EX_USAGE;
}

void ServiceMain() {
  os::ServiceStatusHandle handle =
      os::RegisterServiceControlHandler(kServiceName, ServiceControlHandler);
  if (handle == os::kNoServiceStatus) {
    // Every status report needs the handle, so STOPPED cannot be reported; and the dispatcher
    // returns only once the service reported STOPPED, so returning would leave the process
    // waiting for ever with the service stuck in START_PENDING. Ending the process is the one
    // way left to tell the manager: it then records the service as stopped.
    os::TerminateOwnProcess(EX_SOFTWARE);
    return;
  }
  g_status_handle = static_cast<std::uintptr_t>(handle);
  ReportServiceStatus(kServiceStartPending, 0, kStartPendingHintMs);
  if (!os::IsValid(g_stop_event)) {
    ReportServiceStatus(kServiceStopped, os::kErrorNotEnoughMemory, 0);
    return;
  }
  uint32_t result = RunPipeListener(g_stop_event);
  ReportServiceStatus(kServiceStopped, result, 0);
}

uint32_t ServiceControlHandler(uint32_t control) {
  switch (control) {
    case kServiceControlInterrogate:
      return 0;
    case kServiceControlStop:
    case kServiceControlShutdown:
      ReportServiceStatus(kServiceStopPending, 0, kStopPendingHintMs);
      os::SignalEvent(g_stop_event);
      return 0;
    default:
      return kErrorCallNotImplemented;
  }
}

bool ReportServiceStatus(uint32_t state, uint32_t win32_exit_code, uint32_t wait_hint_ms) {
  std::lock_guard<std::mutex> lock(g_report_lock);
  if (g_stopped) return false;
  bool settled = state == kServiceRunning || state == kServiceStopped;
  os::ServiceStatus status{};
  status.service_type = kServiceWin32OwnProcess;
  status.current_state = state;
  status.controls_accepted = state == kServiceRunning ? kServiceAcceptStopAndShutdown : 0;
  status.win32_exit_code = win32_exit_code;
  status.service_specific_exit_code = 0;
  status.check_point = settled ? 0 : g_checkpoint++;
  status.wait_hint = wait_hint_ms;
  if (state == kServiceStopped) g_stopped = true;
  return os::ReportStatus(static_cast<os::ServiceStatusHandle>(g_status_handle.load()), status);
}

os::Handle ServiceStopEvent() {
  return g_stop_event;
}

void ResetServiceHostForTesting() {
  g_stop_event = os::kNoHandle;
  g_status_handle = 0;
  std::lock_guard<std::mutex> lock(g_report_lock);
  g_checkpoint = 1;
  g_stopped = false;
}

}  // namespace quor
