/*
 * Simulates the service manager's database: services are looked up by name, and handles map to
 * small records that hold a name instead of a pointer. Each os call first asks ShouldFail for an
 * injected failure, then resolves its handle, then reads or changes the entry. Starting and
 * stopping only set a pending state and schedule the rest with At, so the final state appears once
 * virtual time has moved on. Deletion sets a mark, and closing the last handle of a stopped
 * service removes the entry.
 */
#include "support/fake_service_config.h"

#include <map>

#include "os/client_os.h"
#include "os/service_config.h"
#include "os/service_query.h"
#include "support/fake_child_process.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

constexpr uint32_t kStopped = 1;
constexpr uint32_t kStopPending = 3;
constexpr uint32_t kRunning = 4;

// What one open handle stands for. A manager handle leaves service empty. The access asked for is
// kept, but it is read back only when a service is created through a manager handle.
struct Opened {
  bool manager = false;
  std::u16string service;
  uint32_t access = 0;
};

// deleting_until is separate from services because a name in it needs no entry: opening such a
// name fails as not existing, while creating it fails as marked for deletion. The map keeps
// entries at stable addresses, so a ServiceEntry pointer survives the insertion of other services.
struct Database {
  std::map<std::u16string, ServiceEntry> services;
  std::map<std::u16string, uint64_t> deleting_until;
  std::map<std::uintptr_t, Opened> handles;
  std::uintptr_t next = 0x9000;
};

Database& D() {
  static Database db;
  return db;
}
void ResetDatabase() {
  D() = Database{};
}
const bool registered = (RegisterReset(ResetDatabase), true);

// Values go up by 8 and are not reused before a reset: 0x9000, then 0x9008. A closed handle
// therefore stays unknown and cannot come to mean a later one.
os::ScHandle Open(Opened opened) {
  std::uintptr_t value = D().next;
  D().next += 8;
  D().handles[value] = std::move(opened);
  return static_cast<os::ScHandle>(value);
}

Opened* Get(os::ScHandle h) {
  auto found = D().handles.find(static_cast<std::uintptr_t>(h));
  if (found == D().handles.end()) {
    os::SetLastError(os::kErrorInvalidHandle);
    return nullptr;
  }
  return &found->second;
}

// The service behind a service handle, or nullptr (deleted, or a manager handle).
ServiceEntry* ServiceOf(os::ScHandle h) {
  Opened* opened = Get(h);
  if (opened == nullptr || opened->manager) {
    os::SetLastError(os::kErrorInvalidHandle);
    return nullptr;
  }
  return FindService(opened->service);
}

// The end time is exclusive: with a mark until 5000 the name is taken at 4999 and free at 5000.
// Old marks are not removed; they just stop matching.
bool NameMarked(const std::u16string& name) {
  auto found = D().deleting_until.find(name);
  return found != D().deleting_until.end() && Now() < found->second;
}

// Overwrites every configured field, so a null text clears the old value instead of keeping it.
// password_given tells a null password from an empty one, since both store an empty text. State,
// handle count, description and DACL are left alone.
void ApplyDefinition(ServiceEntry* entry, const os::ServiceDefinition& d) {
  entry->display_name = d.display_name != nullptr ? d.display_name : u"";
  entry->service_type = d.service_type;
  entry->start_type = d.start_type;
  entry->error_control = d.error_control;
  entry->command_line = d.command_line != nullptr ? d.command_line : u"";
  entry->account = d.account != nullptr ? d.account : u"";
  entry->password_given = d.password != nullptr;
  entry->password = d.password != nullptr ? d.password : u"";
}

}  // namespace

ServiceEntry* FindService(const std::u16string& name) {
  auto found = D().services.find(name);
  return found == D().services.end() ? nullptr : &found->second;
}

// An existing entry of this name is reset to defaults in place, including its counters. When not
// running, the entry stays stopped with pid 0 and the pid argument is unused.
ServiceEntry& AddService(const std::u16string& name, bool running, uint32_t pid) {
  ServiceEntry& entry = D().services[name];
  entry = ServiceEntry{};
  if (running) {
    entry.state = kRunning;
    entry.pid = pid;
    entry.process = AddProcessById(u"C:\\service.exe", pid, 0);
  }
  return entry;
}

void MarkNameForDeletionUntil(const std::u16string& name, uint64_t until_ms) {
  D().deleting_until[name] = until_ms;
}

int OpenScHandleCount() {
  return static_cast<int>(D().handles.size());
}

}  // namespace quor::fake

namespace quor::os {

using fake::D;

ScHandle OpenServiceManager(uint32_t access) {
  if (fake::ShouldFail("OpenSCManagerW")) return kNoScHandle;
  fake::Opened opened;
  opened.manager = true;
  opened.access = access;
  return fake::Open(opened);
}

ScHandle CreateServiceEntry(ScHandle manager, const ServiceDefinition& s, uint32_t access) {
  if (fake::ShouldFail("CreateServiceW")) return kNoScHandle;
  fake::Opened* m = fake::Get(manager);
  if (m == nullptr || !m->manager) return kNoScHandle;
  if ((m->access & kScManagerCreateService) == 0) {
    SetLastError(kErrorAccessDenied);
    return kNoScHandle;
  }
  std::u16string name = s.name;
  if (fake::NameMarked(name)) {
    SetLastError(kErrorServiceMarkedForDelete);
    return kNoScHandle;
  }
  // A service marked for deletion keeps its entry until its last handle closes, so its name is
  // still found here and only the error code differs from that of an ordinary duplicate.
  if (fake::FindService(name) != nullptr) {
    SetLastError(fake::FindService(name)->marked_for_delete ? kErrorServiceMarkedForDelete
                                                            : kErrorServiceExists);
    return kNoScHandle;
  }
  fake::ServiceEntry& entry = D().services[name];
  fake::ApplyDefinition(&entry, s);
  ++entry.open_handles;
  fake::Opened opened;
  opened.service = name;
  opened.access = access;
  return fake::Open(opened);
}

ScHandle OpenServiceEntry(ScHandle manager, const char16_t* name, uint32_t access) {
  if (fake::ShouldFail("OpenServiceW")) return kNoScHandle;
  fake::Opened* m = fake::Get(manager);
  if (m == nullptr || !m->manager) return kNoScHandle;
  fake::ServiceEntry* entry = fake::FindService(name);
  if (entry == nullptr) {
    SetLastError(kErrorServiceDoesNotExist);
    return kNoScHandle;
  }
  // One shared bit is enough to refuse: with denied_access 0x30, asking for 0x11 overlaps in 0x10
  // and fails, while asking for 0x01 succeeds.
  if ((access & entry->denied_access) != 0) {
    SetLastError(kErrorAccessDenied);
    return kNoScHandle;
  }
  ++entry->open_handles;
  fake::Opened opened;
  opened.service = name;
  opened.access = access;
  return fake::Open(opened);
}

bool ChangeServiceEntry(ScHandle service, const ServiceDefinition& d) {
  if (fake::ShouldFail("ChangeServiceConfigW")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  fake::ApplyDefinition(entry, d);
  ++entry->configuration_changes;
  return true;
}

bool SetServiceDescription(ScHandle service, const char16_t* description) {
  if (fake::ShouldFail("ChangeServiceConfig2W")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  entry->description = description;
  return true;
}

bool SetServiceDacl(ScHandle service, void* descriptor) {
  if (fake::ShouldFail("SetServiceObjectSecurity")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  std::string owner, dacl;
  if (!fake::DescriptorSecurity(descriptor, &owner, &dacl, &entry->dacl_sddl)) {
    fake::ReportProblem("SetServiceObjectSecurity with a descriptor that is not live");
  }
  return true;
}

bool QueryServiceProcess(ScHandle service, ServiceProcessStatus* status) {
  if (fake::ShouldFail("QueryServiceStatusEx")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  status->current_state = entry->state;
  // The entry keeps its pid after a stop, so it is masked here. A process that lingers after
  // STOPPED can no longer be found through this query, and a caller that wants to wait for it must
  // take the pid earlier.
  status->process_id = entry->state == fake::kStopped ? 0 : entry->pid;
  status->win32_exit_code = entry->win32_exit_code;
  status->service_exit_code = entry->service_exit_code;
  return true;
}

bool SendServiceStop(ScHandle service) {
  if (fake::ShouldFail("ControlService")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  // Counted before the state check, so controls sent to a service that is not running are
  // included.
  ++entry->stop_controls;
  if (entry->state != fake::kRunning) {
    SetLastError(1062);  // ERROR_SERVICE_NOT_ACTIVE
    return false;
  }
  entry->state = fake::kStopPending;
  if (entry->stop_takes_ms == fake::kForever) return true;
  std::u16string name = fake::D().handles[static_cast<std::uintptr_t>(service)].service;
  // The callback holds the name and looks the entry up again, because the service may have been
  // deleted by the time it runs. With stop_takes_ms 500 and process_lingers_ms 200, STOPPED is due
  // 500 ms after the control, and the process end is scheduled 200 ms after this callback runs.
  fake::At(fake::Now() + entry->stop_takes_ms, [name] {
    fake::ServiceEntry* e = fake::FindService(name);
    if (e == nullptr) return;
    e->state = fake::kStopped;
    auto process = e->process;
    if (!process || e->process_lingers_ms == fake::kForever) return;
    // Captures the process itself, not the service, so the process still ends if the entry is
    // erased or restarted with another process in the meantime.
    fake::At(fake::Now() + e->process_lingers_ms, [process] { fake::EndProcess(process, 0); });
  });
  return true;
}

bool DeleteServiceEntry(ScHandle service) {
  if (fake::ShouldFail("DeleteService")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  if (entry->marked_for_delete) {
    SetLastError(kErrorServiceMarkedForDelete);
    return false;
  }
  // Only a mark: the entry remains, and handles already open can still query and stop the service.
  // CloseServiceEntry does the removal.
  entry->marked_for_delete = true;
  return true;
}

bool CloseServiceEntry(ScHandle handle) {
  if (handle == kNoScHandle) return true;
  auto found = D().handles.find(static_cast<std::uintptr_t>(handle));
  if (found == D().handles.end()) {
    fake::ReportProblem("CloseServiceHandle of a handle that is not open");
    return false;
  }
  // Both values are copied out first, because the erase below destroys the record they come from.
  std::u16string name = found->second.service;
  bool manager = found->second.manager;
  D().handles.erase(found);
  // A call that succeeds may clear the last error: a failure's code must be kept by the caller.
  SetLastError(kErrorSuccess);
  if (manager) return true;
  fake::ServiceEntry* entry = fake::FindService(name);
  // The decrement comes before the tests for the mark and the state, so it happens on every close
  // of an existing service's handle. Only the close that brings the count to 0 can erase the
  // entry, and only if the service is marked and already STOPPED at that moment.
  if (entry != nullptr && --entry->open_handles == 0 && entry->marked_for_delete &&
      entry->state == fake::kStopped) {
    D().services.erase(name);
  }
  return true;
}

namespace {

bool CopyServiceText(const std::u16string& text, char16_t* out) {
  // A text of exactly kServiceTextUnits is refused too, as the terminating zero needs the last
  // place. On failure nothing is written to out.
  if (text.size() >= kServiceTextUnits) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = text[i];
  out[text.size()] = 0;
  return true;
}

}  // namespace

bool QueryServiceConfiguration(ScHandle service, ServiceConfiguration* configuration) {
  *configuration = ServiceConfiguration{};
  if (fake::ShouldFail("QueryServiceConfigW")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  configuration->service_type = entry->service_type;
  configuration->start_type = entry->start_type;
  configuration->error_control = entry->error_control;
  // The manager reports the account it runs, "LocalSystem" also when none was given.
  return CopyServiceText(entry->command_line, configuration->command_line) &&
         CopyServiceText(entry->account.empty() ? u"LocalSystem" : entry->account,
                         configuration->account);
}

uint32_t QueryServiceSecurity(ScHandle service, FileSecurity* security) {
  *security = FileSecurity{};
  if (fake::ShouldFail("QueryServiceObjectSecurity")) return LastError();
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return LastError();
  void* descriptor = nullptr;
  // A NULL DACL and an empty one are opposites on Windows: the first grants everyone full access,
  // the second grants nobody any. Passing no DACL at all keeps the two apart in the descriptor.
  if (entry->null_dacl) {
    descriptor = fake::NewFileDescriptor(std::nullopt, std::nullopt);
  } else {
    std::string owner, dacl;
    if (!fake::ParseSddlForFake(entry->dacl_sddl, &owner, &dacl)) return 1336;
    descriptor = fake::NewFileDescriptor(std::nullopt, dacl);
  }
  fake::DescribeDescriptor(descriptor, security);
  return kErrorSuccess;
}

bool StartServiceEntry(ScHandle service) {
  if (fake::ShouldFail("StartServiceW")) return false;
  fake::ServiceEntry* entry = fake::ServiceOf(service);
  if (entry == nullptr) return false;
  ++entry->start_calls;
  if (entry->state != fake::kStopped) {
    SetLastError(1056);  // ERROR_SERVICE_ALREADY_RUNNING
    return false;
  }
  if (entry->start_error != 0) {
    SetLastError(entry->start_error);
    return false;
  }
  entry->state = 2;  // SERVICE_START_PENDING
  std::u16string name;
  // The entry does not hold its own name, so it is found by comparing addresses. The callback
  // needs the name because the entry may be gone when it runs.
  for (auto& [key, value] : D().services) {
    if (&value == entry) name = key;
  }
  if (entry->start_takes_ms == fake::kForever) return true;
  fake::At(fake::Now() + entry->start_takes_ms, [name] {
    fake::ServiceEntry* started = fake::FindService(name);
    if (started == nullptr) return;
    // This flag and start_pid are read when the start completes, so a test can still change them
    // while the service is pending. On this path no process is created.
    if (started->start_ends_stopped) {
      started->state = fake::kStopped;
      return;
    }
    started->state = fake::kRunning;
    started->pid = started->start_pid;
    started->process = fake::AddProcessById(u"C:\\service.exe", started->pid, 0);
  });
  return true;
}

}  // namespace quor::os
