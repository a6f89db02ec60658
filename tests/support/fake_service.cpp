/*
 * Simulates the service control manager for one process and also supplies manual-reset events. A
 * test sets the start mode through the setters; StartServiceDispatcher then calls the service main
 * inline, and the handler and status reports given meanwhile are stored for the test to read back.
 * All of it except the events sits in one static object, which the world's reset replaces with a
 * fresh one.
 */
#include "support/fake_service.h"

#include "os/event.h"
#include "support/fake_event.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct ServiceManager {
  bool started_by_scm = false;
  bool fail_registration = false;
  os::ServiceControlFn handler = nullptr;
  std::vector<os::ServiceStatus> reports;
};

ServiceManager& Scm() {
  static ServiceManager scm;
  return scm;
}

void ResetScm() {
  Scm() = ServiceManager{};
}
const bool registered = (RegisterReset(ResetScm), true);

constexpr std::uintptr_t kStatusHandleValue = 0x5c0;

}  // namespace

void SetStartedByServiceManager(bool started) {
  Scm().started_by_scm = started;
}
void FailHandlerRegistration() {
  Scm().fail_registration = true;
}
os::ServiceControlFn ServiceHandler() {
  return Scm().handler;
}
const std::vector<os::ServiceStatus>& ServiceReports() {
  return Scm().reports;
}

}  // namespace quor::fake

namespace quor::os {

Handle CreateManualResetEvent() {
  if (fake::ShouldFail("CreateEventW")) return kNoHandle;
  return fake::AddHandle(std::make_shared<fake::Event>());
}

bool SignalEvent(Handle event) {
  auto e = fake::LookupAs<fake::Event>(event);
  if (!e) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  e->signalled = true;
  return true;
}

bool StartServiceDispatcher(const char16_t* name, ServiceMainFn main) {
  if (!fake::Scm().started_by_scm) {
    SetLastError(1063);  // ERROR_FAILED_SERVICE_CONTROLLER_CONNECT
    return false;
  }
  if (std::u16string(name) != u"QuorTunnel") {
    SetLastError(1060);  // ERROR_SERVICE_DOES_NOT_EXIST
    return false;
  }
  // The call returns only after main does, so whatever main registered or reported is already
  // stored when the caller sees true.
  main();  // the SCM's service thread, run inline in the single-threaded fake
  return true;
}

ServiceStatusHandle RegisterServiceControlHandler(const char16_t* name, ServiceControlFn handler) {
  if (fake::Scm().fail_registration || std::u16string(name) != u"QuorTunnel") {
    SetLastError(1060);
    return kNoServiceStatus;
  }
  fake::Scm().handler = handler;
  return static_cast<ServiceStatusHandle>(fake::kStatusHandleValue);
}

bool ReportStatus(ServiceStatusHandle handle, const ServiceStatus& status) {
  // Registration hands out one fixed value, so comparing against it is enough to spot a handle
  // that did not come from there.
  if (static_cast<std::uintptr_t>(handle) != fake::kStatusHandleValue) {
    fake::ReportProblem("SetServiceStatus with a handle that was never registered");
    return false;
  }
  // Stored before the failure check, so a report that is made to fail still shows up in
  // ServiceReports.
  fake::Scm().reports.push_back(status);
  return !fake::ShouldFail("SetServiceStatus");
}

}  // namespace quor::os
