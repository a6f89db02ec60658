// The QuorTunnel service: registered, running the installed worker with "--service" as
// LocalSystem on demand, in a steady state; and its DACL, which must not let a
// non-administrator reconfigure it (that would run any program as LocalSystem).
#include <string>
#include <vector>

#include "common/bounded_text.h"
#include "doctor/dacl_judgement.h"
#include "doctor/doctor.h"
#include "os/clock.h"
#include "os/security.h"
#include "os/service_query.h"
#include "os/types.h"
#include "protocol/service_names.h"
#include "protocol/worker_modes.h"
#include "trust/install_layout.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

constexpr uint32_t kDisabled = 4;  // SERVICE_DISABLED

std::string Register(const Walk& walk) {
  std::string worker = walk.resources_folder.empty()
                           ? std::string("quor-worker.exe")
                           : Utf8Text(walk.resources_folder.c_str()) + "\\quor-worker.exe";
  return "an administrator runs \"" + worker + "\" " + kModeInstallService;
}

// Indexed by the service state number, so the order must stay: 1 is STOPPED, 4 is RUNNING, 7 is
// PAUSED. Slot 0 only fills the gap, and 0 or anything from 8 up gives "unknown".
const char* StateName(uint32_t state) {
  static const char* const kNames[] = {
      "",        "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < 8 && state > 0 ? kNames[state] : "unknown";
}

// Indexed from 0 by start type: 2 gives "automatic start", and 5 or more gives "unknown".
const char* StartTypeName(uint32_t start_type) {
  static const char* const kNames[] = {"boot start", "system start", "automatic start",
                                       "demand start", "disabled"};
  return start_type < 5 ? kNames[start_type] : "unknown";
}

// With this Win32 exit code the service's own code is in service_exit_code, so ExitText shows that
// number first.
constexpr uint32_t kErrorServiceSpecific = 1066;

// What the service said when it last stopped, or "" when it stopped cleanly.
std::string ExitText(const os::ServiceProcessStatus& status) {
  if (status.win32_exit_code == 0) return "";
  if (status.win32_exit_code == kErrorServiceSpecific) {
    // The text starts with a semicolon so that JudgeState can append it straight to a sentence, or
    // append nothing after a clean stop.
    return "; it last stopped with a service-specific error, code " +
           std::to_string(status.service_exit_code) + " (Win32 exit code 1066)";
  }
  return "; it last stopped with Win32 exit code " + std::to_string(status.win32_exit_code);
}

// The start, stop, continue and pause transitions, by the same numbers that index StateName.
bool IsPending(uint32_t state) {
  return state == 2 || state == 3 || state == 5 || state == 6;
}

// A scoped service manager or service handle.
class ScOwner {
 public:
  explicit ScOwner(os::ScHandle handle) : handle_(handle) {}
  ~ScOwner() { os::CloseServiceEntry(handle_); }
  // The destructor closes the handle, so a copy would close it a second time.
  ScOwner(const ScOwner&) = delete;
  ScOwner& operator=(const ScOwner&) = delete;
  os::ScHandle get() const { return handle_; }
  bool valid() const { return handle_ != os::kNoScHandle; }

 private:
  os::ScHandle handle_;
};

std::string ErrorText(uint32_t error) {
  if (error == os::kErrorAccessDenied)
    return std::string("access denied: ") + kAdministratorsRunChecksIt;
  return "error " + std::to_string(error);
}

// Reads the state, waiting a little while it is pending: a transition seen in passing is not
// a service stuck in it.
bool ReadSteadyState(os::ScHandle service, os::ServiceProcessStatus* status) {
  // Fixed once before the loop, so a service moving from one pending state to another cannot
  // extend the wait.
  const uint64_t deadline = os::TickCount64() + kPendingStateWaitMs;
  for (;;) {
    // The query comes before the look at the clock, so `status` is filled at least once before
    // true is returned. True can therefore also mean still pending at the deadline, which
    // JudgeState tests for.
    if (!os::QueryServiceProcess(service, status)) return false;
    if (!IsPending(status->current_state) || os::TickCount64() >= deadline) return true;
    os::Sleep(kPendingStatePollMs);
  }
}

void JudgeState(CheckResult* result, os::ScHandle manager, Walk* walk) {
  ScOwner service(os::OpenServiceEntry(manager, kServiceName, os::kServiceQueryStatus));
  if (!service.valid()) {
    // Saved at once, before later calls can replace the thread's last error.
    uint32_t error = os::LastError();
    if (error == os::kErrorServiceDoesNotExist) {
      // Absence is a definite answer, so the service counts as known although service_registered
      // is not set. An open that fails for another reason sets neither.
      walk->service_known = true;
      result->Note(Verdict::Fail, "the QuorTunnel service is not registered", Register(*walk));
    } else {
      result->Note(Verdict::CannotCheck,
                   "the QuorTunnel service cannot be opened (" + ErrorText(error) + ")");
    }
    return;
  }
  // Set as soon as the open succeeds, ahead of the state query, so CheckService still judges the
  // configuration when the state cannot be read.
  walk->service_registered = true;
  os::ServiceProcessStatus status;
  if (!ReadSteadyState(service.get(), &status)) {
    result->Note(Verdict::CannotCheck,
                 "the service's state cannot be read (" + ErrorText(os::LastError()) + ")");
    return;
  }
  walk->service_known = true;
  walk->service_state = status.current_state;
  // The walk gets a pid only for a running service; in other states it is 0, and the pending
  // branch below takes the pid from `status` instead.
  walk->service_pid = status.current_state == kServiceRunning ? status.process_id : 0;
  std::string state = StateName(status.current_state);
  const std::string exit = ExitText(status);
  if (status.current_state == kServiceRunning) {
    result->Detail("state: RUNNING, pid " + std::to_string(status.process_id));
  } else if (status.current_state == kServiceStopped) {
    // A stop is a detail even after an error: exit code 5 gives "state: STOPPED; it last stopped
    // with Win32 exit code 5" and no Note.
    result->Detail(exit.empty()
                       ? "state: STOPPED (normal for a demand-start service between tunnels)"
                       : "state: STOPPED" + exit);
  } else if (IsPending(status.current_state)) {
    // A pending state here means the whole wait has passed. Integer division gives the seconds, so
    // a wait of 2500 ms would be shown as 2.
    result->Note(Verdict::Warn,
                 "the service has been " + state + " for over " +
                     std::to_string(kPendingStateWaitMs / 1000) + " s" + exit,
                 "wait a little; if it stays, an administrator restarts the computer or ends "
                 "the service's process (pid " +
                     std::to_string(status.process_id) + ")");
  } else {
    // What remains is PAUSED or a number that StateName does not know.
    result->Note(Verdict::Warn, "the service is " + state,
                 "an administrator runs: sc stop QuorTunnel");
  }
}

void JudgeConfiguration(CheckResult* result, os::ScHandle manager, const Walk& walk) {
  ScOwner service(os::OpenServiceEntry(manager, kServiceName, os::kServiceQueryConfig));
  os::ServiceConfiguration config;
  if (!service.valid() || !os::QueryServiceConfiguration(service.get(), &config)) {
    result->Note(Verdict::CannotCheck,
                 "the service's configuration cannot be read (" + ErrorText(os::LastError()) + ")");
    return;
  }
  std::string command = Utf8Text(config.command_line);
  BoundedText<char16_t, kServiceCommandLineCapacity> expected;
  if (walk.resources_folder.empty() || !expected.Append(u'"') ||
      !expected.Append(walk.resources_folder.c_str()) || !expected.Append(u"\\") ||
      !expected.Append(kWorkerImageName) || !expected.Append(u'"') || !expected.Append(u' ') ||
      !expected.AppendAscii(kModeService)) {
    result->Note(Verdict::CannotCheck, "the installed worker's path is not known");
  } else if (!os::EqualIgnoringCase(config.command_line,
                                    std::char_traits<char16_t>::length(config.command_line),
                                    expected.c_str(), expected.size())) {
    result->Note(Verdict::Fail,
                 "the service runs " + command + " instead of " + Utf8Text(expected.c_str()),
                 Register(walk));
  } else {
    result->Detail("command line: " + command);
  }
  std::string account = Utf8Text(config.account);
  if (!os::EqualIgnoringCase(config.account, std::char_traits<char16_t>::length(config.account),
                             kServiceAccount,
                             std::char_traits<char16_t>::length(kServiceAccount))) {
    result->Note(Verdict::Fail,
                 "the service runs as " + (account.empty() ? std::string("(none)") : account) +
                     ", not LocalSystem: tunnel workers cannot start",
                 Register(walk));
  } else {
    result->Detail("account: LocalSystem");
  }
  constexpr char kDemandFix[] = "an administrator runs: sc config QuorTunnel start= demand";
  if (config.start_type == kDisabled) {
    result->Note(Verdict::Fail,
                 "the service is disabled (start type 4): no tunnel can start, the service "
                 "manager refuses to start it",
                 kDemandFix);
  } else if (config.start_type != kServiceDemandStart) {
    result->Note(Verdict::Warn,
                 std::string("the service's start type is ") + StartTypeName(config.start_type) +
                     " (" + std::to_string(config.start_type) + "), not demand start (3)",
                 kDemandFix);
  }
  if (config.service_type != kServiceWin32OwnProcess) {
    result->Note(Verdict::Warn,
                 "the service's type is " + HexMask(config.service_type) +
                     ", not an own-process service (0x10)",
                 Register(walk));
  }
}

// The program a service command line starts, quoted or not, is the installed worker.
bool RunsWorker(const char16_t* command_line, const char16_t* worker, std::size_t worker_length) {
  const std::size_t length = std::char_traits<char16_t>::length(command_line);
  const bool quoted = length > 0 && command_line[0] == u'"';
  const char16_t* program = command_line + (quoted ? 1 : 0);
  const std::size_t left = length - (quoted ? 1 : 0);
  if (left < worker_length ||
      !os::EqualIgnoringCase(program, worker_length, worker, worker_length)) {
    return false;
  }
  const char16_t after = left == worker_length ? u'\0' : program[worker_length];
  return quoted ? after == u'"' : (after == u'\0' || after == u' ');
}

struct ListedService {
  std::u16string name;
  uint32_t state;
  uint32_t pid;
};

bool CollectService(const os::ServiceListEntry& service, void* context) {
  auto* services = static_cast<std::vector<ListedService>*>(context);
  services->push_back({service.name, service.current_state, service.process_id});
  return true;
}

// Every other registration that runs the installed worker is a leftover: it is named as such
// (not as a squatter or an orphan worker by the later checks), with the command that removes it.
void FindOtherRegistrations(CheckResult* result, os::ScHandle manager, Walk* walk) {
  WidePath worker;
  if (walk->resources_folder.empty() ||
      !ComposeChildPath(walk->resources_folder, kWorkerImageName, &worker)) {
    return;
  }
  std::vector<ListedService> services;
  if (!os::ListServices(manager, CollectService, &services)) {
    result->Note(Verdict::CannotCheck, "the other service registrations cannot be listed (" +
                                           ErrorText(os::LastError()) + ")");
    return;
  }
  std::size_t unreadable = 0;
  for (const ListedService& listed : services) {
    if (os::EqualIgnoringCase(listed.name.c_str(), listed.name.size(), kServiceName,
                              std::char_traits<char16_t>::length(kServiceName))) {
      continue;
    }
    ScOwner service(os::OpenServiceEntry(manager, listed.name.c_str(), os::kServiceQueryConfig));
    os::ServiceConfiguration config;
    if (!service.valid() || !os::QueryServiceConfiguration(service.get(), &config)) {
      ++unreadable;
      continue;
    }
    if (!RunsWorker(config.command_line, worker.c_str(), worker.size())) continue;
    OtherRegistration other{Utf8Text(listed.name.c_str()), listed.state,
                            listed.state == kServiceRunning ? listed.pid : 0};
    result->Note(Verdict::Warn,
                 "a second service registration, " + other.name + ", runs the same worker (" +
                     Utf8Text(config.command_line) + "; " +
                     (other.pid != 0 ? "running, pid " + std::to_string(other.pid)
                                     : std::string(StateName(other.state))) +
                     "): a leftover beside QuorTunnel",
                 RemoveRegistrationFix(other));
    walk->other_registrations.push_back(other);
  }
  if (unreadable > 0) {
    result->Detail(std::to_string(unreadable) +
                   " other service registration(s) could not be read; an administrator's run "
                   "of quor-doctor reads them");
  }
}

}  // namespace

const OtherRegistration* OtherRegistrationRunningAs(const Walk& walk, uint32_t pid) {
  for (const OtherRegistration& other : walk.other_registrations) {
    if (pid != 0 && other.pid == pid) return &other;
  }
  return nullptr;
}

std::string RemoveRegistrationFix(const OtherRegistration& other) {
  return "an administrator removes the leftover registration: " +
         (other.pid != 0 ? "sc stop " + other.name + ", then " : std::string()) + "sc delete " +
         other.name;
}

CheckResult CheckService(Walk* walk) {
  CheckResult result;
  result.id = "service";
  ScOwner manager(os::OpenServiceManager(os::kScManagerConnect | os::kScManagerEnumerateService));
  if (!manager.valid()) {
    result.Note(Verdict::CannotCheck,
                "the service manager cannot be opened (" + ErrorText(os::LastError()) + ")");
    return result;
  }
  JudgeState(&result, manager.get(), walk);
  if (walk->service_registered) JudgeConfiguration(&result, manager.get(), *walk);
  FindOtherRegistrations(&result, manager.get(), walk);
  result.Conclude(std::string("registered as the installed worker, LocalSystem, demand start; ") +
                  (walk->service_state == kServiceRunning
                       ? "running (pid " + std::to_string(walk->service_pid) + ")"
                       : std::string("stopped")));
  return result;
}

CheckResult CheckServiceSecurity(const Walk& walk) {
  CheckResult result;
  result.id = "service-security";
  if (!walk.service_registered) {
    result.Note(Verdict::CannotCheck, "the service is not registered or cannot be opened");
    return result;
  }
  ScOwner manager(os::OpenServiceManager(os::kScManagerConnect));
  ScOwner service(manager.valid()
                      ? os::OpenServiceEntry(manager.get(), kServiceName, os::kReadControl)
                      : os::kNoScHandle);
  if (!service.valid()) {
    result.Note(Verdict::CannotCheck,
                "the service's security cannot be read (" + ErrorText(os::LastError()) + ")");
    return result;
  }
  os::FileSecurity security;
  uint32_t status = os::QueryServiceSecurity(service.get(), &security);
  if (status != 0) {
    result.Note(Verdict::CannotCheck,
                "the service's security cannot be read (" + ErrorText(status) + ")");
    return result;
  }
  const DaclExpectation expected{"the service",          kServiceDaclSddl,
                                 kModeInstallService,    kServiceGenericMapping,
                                 kServiceTakeOverRights, ""};
  std::string fix = Register(walk);
  DaclExpectation with_fix = expected;
  with_fix.fix = fix.c_str();
  JudgeDacl(&result, security, with_fix);
  os::FreeSecurityDescriptor(security.descriptor);
  result.Conclude(
      "only administrators and the system may change, stop or delete the service; "
      "interactive users may start and query it");
  return result;
}

}  // namespace quor::doctor
