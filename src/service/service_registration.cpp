#include "service/service_registration.h"

#include "common/bounded_text.h"
#include "common/exit_codes.h"
#include "common/messages.h"
#include "common/wide_path.h"
#include "os/child_process.h"
#include "os/clock.h"
#include "os/module.h"
#include "os/security.h"
#include "os/service_config.h"
#include "os/worker_job.h"
#include "protocol/worker_modes.h"
#include "service/event_source_registration.h"
#include "service/kill_switch_release.h"
#include "service/service_host.h"
#include "trust/install_layout.h"

namespace quor {
namespace {

constexpr uint32_t kInstallManagerAccess = os::kScManagerConnect | os::kScManagerCreateService;
// One right for each step of the removal: SERVICE_STOP to send the stop, SERVICE_QUERY_STATUS for
// the process id and the polls, DELETE for the entry itself.
constexpr uint32_t kRemoveAccess = os::kDelete | os::kServiceStop | os::kServiceQueryStatus;
constexpr uint32_t kServiceErrorNormal = 1;
static_assert(kRemoveAccess == 0x10024, "DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS");

using ServiceCommandLine = BoundedText<char16_t, kServiceCommandLineCapacity>;

int ExitCodeFor(uint32_t error) {
  return error == os::kErrorAccessDenied ? EX_NOPERM : EX_SOFTWARE;
}

// "<text><number>)\n" on standard error; both numbers printed here are never negative.
void PrintWithNumber(const char* text, uint64_t number) {
  // A failed append prints nothing rather than half a line. The caller's text ends in an open
  // bracket, so "... (" with 5 comes out as "... (5)".
  BoundedText<char, 128> line;
  if (line.Append(text) && line.AppendDecimal(number) && line.Append(")\n")) {
    WriteError(line.c_str());
  }
}

// The own executable, quoted, then " --service".
bool FormatServiceCommandLine(ServiceCommandLine* line) {
  WidePath own_path;
  uint32_t length = os::GetOwnModulePath(own_path.data(), kMaxPath);
  if (length == 0 || !own_path.AdoptFilled(length)) return false;
  return line->Append(u'"') && line->Append(own_path.c_str(), own_path.size()) &&
         line->Append(u'"') && line->Append(u' ') && line->AppendAscii(kModeService);
}

// Creates the service, or brings an existing one back to the registration; waits out a service
// still marked for deletion. kNoScHandle with the failing step's error in `*error`.
os::ScHandle CreateOrReconfigure(os::ScHandle manager, const ServiceCommandLine& command_line,
                                 uint32_t* error) {
  os::ServiceDefinition service{kServiceName,
                                kServiceDisplayName,
                                kServiceWin32OwnProcess,
                                kServiceDemandStart,
                                kServiceErrorNormal,
                                command_line.c_str(),
                                nullptr,
                                nullptr};
  // Three errors, three ways on: "exists" leaves the loop to reconfigure the entry, "marked for
  // deletion" waits and tries again, and anything else gives up at once.
  for (int attempt = 1;; ++attempt) {
    os::ScHandle created = os::CreateServiceEntry(manager, service, os::kServiceAllAccess);
    if (created != os::kNoScHandle) return created;
    *error = os::LastError();
    if (*error == os::kErrorServiceExists) break;
    if (*error != os::kErrorServiceMarkedForDelete) return os::kNoScHandle;
    // A marked entry disappears only when its last handle is closed, which other processes decide,
    // hence the wait. Forty failed attempts sleep 40 x 250 ms, about 10 seconds in all.
    os::Sleep(kRegisterRetryMs);
    if (attempt == kRegisterAttempts) return os::kNoScHandle;
  }

  os::ScHandle existing = os::OpenServiceEntry(manager, kServiceName, os::kServiceAllAccess);
  if (existing == os::kNoScHandle) {
    *error = os::LastError();
    return os::kNoScHandle;
  }
  // When a service is created, a null account means LocalSystem, but in a change it means "leave
  // as it is". The account is therefore named here, or an existing service would keep whichever
  // one it had.
  service.account = kServiceAccount;
  service.password = u"";
  if (!os::ChangeServiceEntry(existing, service)) {
    *error = os::LastError();
    os::CloseServiceEntry(existing);
    return os::kNoScHandle;
  }
  return existing;
}

// Description, then the DACL; false with the failing step's error.
bool FinishRegistration(os::ScHandle service, uint32_t* error) {
  // A failure in here leaves the entry registered. Running the install again finds it, takes the
  // reconfigure path and repeats both steps.
  if (!os::SetServiceDescription(service, kServiceDescription)) {
    *error = os::LastError();
    return false;
  }
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kServiceDaclSddl);
  if (descriptor == nullptr) {
    *error = os::LastError();
    return false;
  }
  bool applied = os::SetServiceDacl(service, descriptor);
  // Read before the descriptor is freed, since freeing may change the last error.
  if (!applied) *error = os::LastError();
  os::FreeSecurityDescriptor(descriptor);
  return applied;
}

// Polls until the service reports STOPPED, a query fails, or the polls are spent.
bool PollUntilStopped(os::ScHandle service) {
  // Zero is no service state, so a query that fails on the first poll counts as not stopped. The
  // full 300 polls of 100 ms take about 30 seconds.
  uint32_t last_state = 0;
  for (int poll = 0; poll < kStopPolls; ++poll) {
    os::ServiceProcessStatus status;
    if (!os::QueryServiceProcess(service, &status)) break;
    last_state = status.current_state;
    if (last_state == kServiceStopped) break;
    os::Sleep(kStopPollMs);
  }
  return last_state == kServiceStopped;
}

}  // namespace

int InstallTunnelService() {
  WidePath resources_folder;
  if (!VerifySelfLocation(&resources_folder)) return EX_OSERR;
  ServiceCommandLine command_line;
  if (!FormatServiceCommandLine(&command_line)) return EX_SOFTWARE;

  os::ScHandle manager = os::OpenServiceManager(kInstallManagerAccess);
  if (manager == os::kNoScHandle) return ExitCodeFor(os::LastError());

  uint32_t error = os::kErrorSuccess;
  int result = EX_OK;
  os::ScHandle service = CreateOrReconfigure(manager, command_line, &error);
  if (service == os::kNoScHandle) {
    result = ExitCodeFor(error);
  } else {
    if (!FinishRegistration(service, &error)) result = ExitCodeFor(error);
    os::CloseServiceEntry(service);
  }
  os::CloseServiceEntry(manager);

  if (result != EX_OK) {
    PrintWithNumber("QUOR worker: could not register the tunnel service (", error);
    return result;
  }
  if (!RegisterTunnelEventSource(&error)) {
    PrintWithNumber("QUOR worker: could not register the event source (", error);
    return ExitCodeFor(error);
  }
  return EX_OK;
}

namespace {

int RemoveServiceEntry() {
  os::ScHandle manager = os::OpenServiceManager(os::kScManagerConnect);
  if (manager == os::kNoScHandle) return ExitCodeFor(os::LastError());
  os::ScHandle service = os::OpenServiceEntry(manager, kServiceName, kRemoveAccess);
  if (service == os::kNoScHandle) {
    uint32_t error = os::LastError();
    os::CloseServiceEntry(manager);
    return error == os::kErrorServiceDoesNotExist ? EX_OK : ExitCodeFor(error);
  }

  os::Handle process = os::kNoHandle;
  os::ServiceProcessStatus status;
  if (os::QueryServiceProcess(service, &status) && status.process_id != 0) {
    process = os::OpenProcessById(os::kSynchronize, status.process_id);
  }
  os::SendServiceStop(service);  // refused when already stopped: the polls tell
  bool stopped = PollUntilStopped(service);
  if (os::IsValid(process)) {
    stopped =
        stopped && os::WaitForChildExit(process, kServiceProcessWaitMs) == os::ChildWait::Exited;
    os::CloseHandle(process);
  }
  // Only the service may lift its own block: while it is in force the service stays, to be
  // removed by a later removal once the firewall answers. Rules left behind block nothing, and
  // are only reported.
  if (ReleaseKillSwitch() == KillSwitchRelease::BlockKept) {
    WriteError(kMessageServiceKept);
    os::CloseServiceEntry(service);
    os::CloseServiceEntry(manager);
    return EX_UNAVAILABLE;
  }

  int result = EX_OK;
  if (os::DeleteServiceEntry(service) || os::LastError() == os::kErrorServiceMarkedForDelete) {
    result = stopped ? EX_OK : EX_TEMPFAIL;
  } else {
    result = ExitCodeFor(os::LastError());
  }
  os::CloseServiceEntry(service);
  os::CloseServiceEntry(manager);
  if (result != EX_OK) {
    PrintWithNumber("QUOR worker: could not remove the tunnel service (",
                    static_cast<uint64_t>(result));
  }
  return result;
}

}  // namespace

int RemoveTunnelService() {
  int result = RemoveServiceEntry();
  // A service kept for its block keeps its source too: it still reports.
  if (result == EX_UNAVAILABLE) return result;
  // After the service has gone, so that its last events still find their messages.
  uint32_t error = os::kErrorSuccess;
  if (!RemoveTunnelEventSource(&error)) {
    PrintWithNumber("QUOR worker: could not remove the event source (", error);
    if (result == EX_OK) result = ExitCodeFor(error);
  }
  return result;
}

}  // namespace quor
