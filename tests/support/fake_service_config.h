// The service control manager's database in the fake: registered services with their
// configuration, a state that a stop control moves on a virtual-time schedule, a process that
// ends on its own schedule, and deletion that waits for the last handle.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_process.h"

namespace quor::fake {

struct ServiceEntry {
  std::u16string display_name;
  uint32_t service_type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::u16string command_line;
  std::u16string account;  // empty when created without one (LocalSystem)
  std::u16string password;
  bool password_given = false;
  std::u16string description;
  std::u16string dacl_sddl;  // as set by SetServiceObjectSecurity
  // What QueryServiceObjectSecurity reports: the SDDL above, or a NULL DACL when this is set.
  bool null_dacl = false;
  // OpenServiceW asking for any of these rights fails with ERROR_ACCESS_DENIED.
  uint32_t denied_access = 0;
  uint32_t state = 1;  // SERVICE_STOPPED
  uint32_t pid = 0;
  // What QueryServiceStatusEx reports of the last stop: dwWin32ExitCode, and the service's own
  // code when that is ERROR_SERVICE_SPECIFIC_ERROR (1066).
  uint32_t win32_exit_code = 0;
  uint32_t service_exit_code = 0;
  std::shared_ptr<Process> process;
  // After a stop control: STOP_PENDING for this long, then STOPPED (kForever: never).
  uint64_t stop_takes_ms = 0;
  // After STOPPED: the process ends this much later (kForever: never).
  uint64_t process_lingers_ms = 0;
  bool marked_for_delete = false;
  int open_handles = 0;
  int stop_controls = 0;
  int configuration_changes = 0;
  // StartServiceW: fails with start_error when not 0; otherwise START_PENDING for
  // start_takes_ms, then RUNNING with a process of start_pid (or STOPPED when
  // start_ends_stopped: a service that fails while it starts).
  uint32_t start_error = 0;
  uint64_t start_takes_ms = 0;
  bool start_ends_stopped = false;
  uint32_t start_pid = 7000;
  int start_calls = 0;
};

// nullptr when no service of this name is registered (deleted ones are gone).
ServiceEntry* FindService(const std::u16string& name);
// A registered service; `running` gives it a process with `pid`.
ServiceEntry& AddService(const std::u16string& name, bool running, uint32_t pid = 7000);
// A deleted service whose name stays taken until `until_ms` (creating it fails with 1072).
void MarkNameForDeletionUntil(const std::u16string& name, uint64_t until_ms);
// Service manager handles the logic has open.
int OpenScHandleCount();

}  // namespace quor::fake
