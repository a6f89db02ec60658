// The service pipe: served by the service's own process and nobody else (a squatter could
// answer the client in the service's name), with the DACL the listener sets, and answering.
// This tool is not the installed client, so a sound service answers it 'D'.
#include <string>

#include "common/unique_handle.h"
#include "doctor/dacl_judgement.h"
#include "doctor/doctor.h"
#include "os/client_os.h"
#include "os/clock.h"
#include "os/object_security.h"
#include "os/pipe_peer.h"
#include "os/process_list.h"
#include "protocol/firewall_wire.h"
#include "protocol/pipe_names.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

constexpr uint32_t kRetryMs = 50;
constexpr char kRestart[] =
    "an administrator restarts the service: sc stop QuorTunnel, then sc start QuorTunnel";

struct NameSearch {
  uint32_t pid;
  std::string name;
};

bool FindName(const os::ProcessEntry& process, void* context) {
  auto* search = static_cast<NameSearch*>(context);
  if (process.process_id != search->pid) return true;
  search->name = Utf8Text(process.image_name);
  return false;
}

std::string ProcessText(uint32_t pid) {
  NameSearch search{pid, ""};
  os::ListProcesses(FindName, &search);
  return "pid " + std::to_string(pid) + (search.name.empty() ? "" : " (" + search.name + ")");
}

std::string SquatterFix(uint32_t pid) {
  return "an administrator ends that process (taskkill /f /pid " + std::to_string(pid) +
         ") and finds what started it";
}

// The pipe served by a leftover registration of the same worker: named as such, not as a
// squatter. True when `pid` is one.
bool NoteLeftoverServer(CheckResult* result, const Walk& walk, uint32_t pid) {
  const OtherRegistration* other = OtherRegistrationRunningAs(walk, pid);
  if (other == nullptr) return false;
  result->Note(Verdict::Fail,
               "\\\\.\\pipe\\quor-tunnel is served by the leftover service registration " +
                   other->name + " (pid " + std::to_string(pid) +
                   "), which runs the same worker: QuorTunnel cannot serve its clients",
               RemoveRegistrationFix(*other));
  return true;
}

// Opens the pipe, waiting out busy instances and the moment between two instances.
os::Handle OpenWithin(uint32_t limit_ms, uint32_t* error) {
  const uint64_t deadline = os::TickCount64() + limit_ms;
  for (;;) {
    os::Handle pipe = os::OpenServicePipeClient(kServicePipeName);
    if (os::IsValid(pipe)) return pipe;
    *error = os::LastError();
    uint64_t now = os::TickCount64();
    if (now >= deadline || (*error != os::kErrorPipeBusy && *error != os::kErrorFileNotFound)) {
      return os::kNoHandle;
    }
    if (*error == os::kErrorPipeBusy) {
      uint64_t left = deadline - now;
      os::WaitForPipeInstance(kServicePipeName,
                              static_cast<uint32_t>(left < kRetryMs * 10 ? left : kRetryMs * 10));
    } else {
      os::Sleep(kRetryMs);
    }
  }
}

// A client may start the demand-start service while the doctor looks. `server` 0: whichever
// process it runs in (a busy name tells no server).
bool StartedMeanwhile(const Walk& walk, uint32_t server = 0) {
  QUOR_SERVICE_INFO info{};
  QUOR_STATUS status{};
  return walk.client != nullptr && QuorQueryService(walk.client, &info, &status) == QUOR_OK &&
         info.state == kServiceRunning && (server == 0 || info.process_id == server);
}

void CheckNoSquatter(CheckResult* result, const Walk& walk) {
  os::Handle pipe = os::OpenServicePipeClient(kServicePipeName);
  uint32_t error = os::LastError();
  if (!os::IsValid(pipe)) {
    if (error == os::kErrorFileNotFound) {
      result->Detail("not served while the service is stopped");
    } else if (error == os::kErrorPipeBusy && StartedMeanwhile(walk)) {
      result->Detail("the service started meanwhile and is serving a client");
    } else if (error == os::kErrorPipeBusy) {
      result->Note(Verdict::Fail,
                   "\\\\.\\pipe\\quor-tunnel exists while the service is stopped: another "
                   "program holds the name",
                   "an administrator finds the program holding the pipe and ends it");
    } else {
      result->Note(Verdict::CannotCheck, "\\\\.\\pipe\\quor-tunnel cannot be looked at (error " +
                                             std::to_string(error) + ")");
    }
    return;
  }
  UniqueHandle owned(pipe);
  uint32_t server = 0;
  if (!os::QueryPipeServerProcessId(pipe, &server)) {
    result->Note(Verdict::Fail, "\\\\.\\pipe\\quor-tunnel is served while the service is stopped",
                 "an administrator finds the program holding the pipe and ends it");
    return;
  }
  if (StartedMeanwhile(walk, server)) {
    result->Detail("the service started meanwhile and serves the pipe itself (pid " +
                   std::to_string(server) + ")");
    return;
  }
  if (NoteLeftoverServer(result, walk, server)) return;
  result->Note(Verdict::Fail,
               "\\\\.\\pipe\\quor-tunnel is served by " + ProcessText(server) +
                   " while the service is stopped: a squatter",
               SquatterFix(server));
}

// The harmless policy show request, through the client library as every client sends it: the
// library checks that the pipe's server is the service's process before anything is written.
// Returns false when a second connection would tell nothing more (a squatter, a hung or
// vanished service).
bool CheckAnswer(CheckResult* result, const Walk& walk) {
  static const char* const kShowPolicy[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  QUOR_STATUS status{};
  QUOR_RESULT outcome =
      QuorFirewallRequest(walk.client, kShowPolicy, 4, 0, kPipeReplyLimitMs, &reply, &status);
  switch (outcome) {
    case QUOR_DENIED:
      result->Detail(
          "answers: 'D' to this tool, as it must (only the installed quor.exe is served)");
      return true;
    case QUOR_OK:
      if (reply.status == kFirewallReplyRan) {
        result->Note(Verdict::Fail,
                     "the service carried out a firewall request from this tool, which is not "
                     "the installed client: its client check is broken",
                     "an administrator reinstalls QUOR");
      } else {
        result->Note(Verdict::Warn,
                     std::string("the service answered '") + reply.status + "' where 'D' was due",
                     kRestart);
      }
      return true;
    case QUOR_PROTOCOL_ERROR:
      if (status.fault == QUOR_FAULT_UNTRUSTED_PEER) {
        if (NoteLeftoverServer(result, walk, status.peer_process_id)) return false;
        result->Note(Verdict::Fail,
                     "\\\\.\\pipe\\quor-tunnel is served by " +
                         ProcessText(status.peer_process_id) + ", not by the service (pid " +
                         std::to_string(status.expected_process_id) + "): a squatter",
                     SquatterFix(status.peer_process_id));
        return false;
      }
      result->Note(Verdict::Fail, "the service's answer breaks the protocol", kRestart);
      return true;
    case QUOR_TIMEOUT:
      if (status.win32_error != 0) {
        result->Note(Verdict::Fail,
                     "the service runs but \\\\.\\pipe\\quor-tunnel cannot be opened within " +
                         std::to_string(kPipeReplyLimitMs / 1000) + " s (error " +
                         std::to_string(status.win32_error) + ")",
                     kRestart);
        return false;
      }
      result->Note(Verdict::Fail,
                   "the service did not answer within " + std::to_string(kPipeReplyLimitMs / 1000) +
                       " s: it hangs",
                   kRestart);
      return false;  // it serves one client at a time: a second connection would wait as well
    case QUOR_CONNECTION_CLOSED:
      result->Note(Verdict::Fail, "the service closed the pipe without an answer", kRestart);
      return true;
    case QUOR_SERVICE_NOT_RUNNING:
    case QUOR_SERVICE_NOT_INSTALLED:
      result->Note(Verdict::CannotCheck, "the service stopped while it was checked");
      return false;
    default:
      if (status.win32_error == os::kErrorAccessDenied) {
        result->Note(Verdict::CannotCheck,
                     std::string("\\\\.\\pipe\\quor-tunnel refuses this account (only "
                                 "interactive users and administrators may open it): ") +
                         kAdministratorsRunChecksIt);
      } else {
        result->Note(Verdict::Fail,
                     std::string("the service runs but \\\\.\\pipe\\quor-tunnel cannot be used: ") +
                         QuorResultText(outcome) + " (error " + std::to_string(status.win32_error) +
                         ")",
                     kRestart);
      }
      return false;
  }
}

// The DACL on the service's own instance; a connection of its own, since the library keeps
// its pipe to itself.
void CheckPipeDacl(CheckResult* result, const Walk& walk) {
  uint32_t error = 0;
  UniqueHandle pipe(OpenWithin(kPipeOpenLimitMs, &error));
  if (!pipe.valid()) {
    result->Note(Verdict::CannotCheck,
                 "the pipe could not be opened again to read its DACL (error " +
                     std::to_string(error) + ")");
    return;
  }
  uint32_t server = 0;
  if (!os::QueryPipeServerProcessId(pipe.get(), &server)) {
    result->Note(Verdict::CannotCheck,
                 "the pipe's second connection did not reach the service, so its DACL was not "
                 "read");
    return;
  }
  if (server != walk.service_pid) {
    // The service's own instance answered the first connection, so another process serves
    // instances of the name beside it, unless the service restarted in between.
    if (StartedMeanwhile(walk, server)) {
      result->Note(Verdict::CannotCheck,
                   "the service restarted while it was checked, so the pipe's DACL was not read");
    } else if (NoteLeftoverServer(result, walk, server)) {
    } else {
      result->Note(Verdict::Fail,
                   "\\\\.\\pipe\\quor-tunnel is also served by " + ProcessText(server) +
                       ", beside the service (pid " + std::to_string(walk.service_pid) +
                       "): a squatter",
                   SquatterFix(server));
    }
    return;
  }
  result->Detail("served by the service's process, pid " + std::to_string(server));
  os::FileSecurity security;
  uint32_t status = os::GetHandleDacl(pipe.get(), &security);
  if (status != 0) {
    result->Note(Verdict::CannotCheck,
                 "the pipe's security cannot be read (error " + std::to_string(status) + ")");
    return;
  }
  const DaclExpectation expected{"the pipe",          kServicePipeSddl,    "the service",
                                 kFileGenericMapping, kPipeTakeOverRights, kRestart};
  JudgeDacl(result, security, expected);
  os::FreeSecurityDescriptor(security.descriptor);
}

}  // namespace

CheckResult CheckPipe(const Walk& walk) {
  CheckResult result;
  result.id = "pipe";
  if (!walk.service_known) {
    result.Note(Verdict::CannotCheck, "the service's state is not known");
    return result;
  }
  if (walk.service_state != kServiceRunning || walk.service_pid == 0) {
    CheckNoSquatter(&result, walk);
    result.Conclude("not served while the service is stopped; nobody else holds the name");
    return result;
  }
  if (walk.client == nullptr) {
    result.Note(Verdict::CannotCheck, "the client library could not be set up");
    return result;
  }
  if (CheckAnswer(&result, walk)) CheckPipeDacl(&result, walk);
  result.Conclude("served by the service itself, with its DACL, and answering");
  return result;
}

}  // namespace quor::doctor
