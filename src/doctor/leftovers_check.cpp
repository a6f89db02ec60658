// What forced ends leave behind: geo staging folders in the resources folder that no running
// tunnel owns, and tunnel workers running while no client does.
#include <string>

#include "common/bounded_text.h"
#include "doctor/doctor.h"
#include "os/files.h"
#include "os/process_list.h"
#include "os/security.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

// Compares whole names, so "QUOR.EXE" matches u"quor.exe" but "quor-worker.exe" does not.
bool NameIs(const char16_t* name, const char16_t* expected) {
  std::size_t a = std::char_traits<char16_t>::length(name);
  std::size_t b = std::char_traits<char16_t>::length(expected);
  return os::EqualIgnoringCase(name, a, expected, b);
}

// Callback for os::ListProcesses, with the walk as its context. It returns true every time so that
// the listing goes on, as several workers may be running.
bool CountProcess(const os::ProcessEntry& process, void* context) {
  Walk* walk = static_cast<Walk*>(context);
  if (NameIs(process.image_name, u"quor.exe")) walk->client_running = true;
  // The service's own process is left out, or it could be counted as a tunnel worker and reported
  // as running without a client.
  if (NameIs(process.image_name, u"quor-worker.exe") && process.process_id != walk->service_pid) {
    walk->workers.push_back(process.process_id);
  }
  return true;
}

// For pids 812 and 940 the text is "812, 940"; an empty list gives an empty text.
std::string PidList(const std::vector<uint32_t>& pids) {
  std::string text;
  for (uint32_t pid : pids) text += (text.empty() ? "" : ", ") + std::to_string(pid);
  return text;
}

// Case-sensitive prefix test. A name shorter than the prefix differs at its terminating zero, so
// the loop stops before reading beyond it.
bool IsStagingName(const char16_t* name) {
  static const char16_t kPrefix[] = u".quor-geo-";
  for (std::size_t i = 0; kPrefix[i] != 0; ++i) {
    if (name[i] != kPrefix[i]) return false;
  }
  return true;
}

// Names of the staging folders, or false when the folder cannot be listed.
bool ListStagingFolders(const WidePath& resources, std::vector<std::string>* names,
                        uint32_t* error) {
  // A path too long for the buffer fails here with an error code of its own, since no system call
  // has set one yet.
  WidePath pattern;
  if (!pattern.Append(resources.c_str()) || !pattern.Append(u"\\*")) {
    *error = os::kErrorInsufficientBuffer;
    return false;
  }
  os::FindData entry;
  os::Handle search = os::FindFirstEntry(pattern.c_str(), &entry);
  if (!os::IsValid(search)) {
    *error = os::LastError();
    return false;
  }
  for (;;) {
    // A plain file with the prefix is not counted, only directories.
    if ((entry.attributes & os::kFileAttributeDirectory) != 0 && IsStagingName(entry.name)) {
      names->push_back(Utf8Text(entry.name));
    }
    if (!os::FindNextEntry(search, &entry)) break;
  }
  *error = os::LastError();
  // The error is taken before this call, which could overwrite it. The search ends the same way on
  // the last entry and on a failure, and only "no more files" makes the list complete; otherwise
  // the caller discards the names.
  os::FindClose(search);
  return *error == os::kErrorNoMoreFiles;
}

}  // namespace

// Run it once the service's state and pid are in the walk, as CountProcess compares against that
// pid. Clearing first keeps a repeated census from adding the same workers twice. With the service
// unknown nothing is listed, and processes_known stays false.
void TakeProcessCensus(Walk* walk) {
  walk->workers.clear();
  walk->client_running = false;
  walk->processes_known = walk->service_known && os::ListProcesses(CountProcess, walk);
}

// The folders and the processes are judged separately, so one half that cannot be checked does not
// hide the other. The offline remark relies on CheckKillSwitch having set outbound_blocked
// earlier.
CheckResult CheckLeftovers(const Walk& walk) {
  CheckResult result;
  result.id = "leftovers";
  if (walk.resources_folder.empty()) {
    result.Note(Verdict::CannotCheck, "the resources folder is not known");
  } else {
    std::vector<std::string> folders;
    uint32_t error = 0;
    if (!ListStagingFolders(walk.resources_folder, &folders, &error)) {
      result.Note(Verdict::CannotCheck,
                  "the resources folder cannot be listed (error " + std::to_string(error) + ")");
    } else if (folders.size() > (walk.processes_known ? walk.workers.size() : 0) &&
               (walk.processes_known || !folders.empty())) {
      // There is at least one folder here, as the count exceeds a number that is zero or more.
      // With 3 folders and 2 workers the warning is given and names all 3, since nothing ties a
      // folder to a worker; with the processes unknown, a single folder is enough.
      std::string first = Utf8Text(walk.resources_folder.c_str()) + "\\" + folders.front();
      result.Note(Verdict::Warn,
                  std::to_string(folders.size()) +
                      " geo staging folder(s) left by a tunnel "
                      "that was ended by force, " +
                      std::to_string(walk.workers.size()) + " tunnel worker(s) running",
                  "harmless but takes space: with no tunnel running, an administrator deletes "
                  "them, e.g. rmdir /s /q \"" +
                      first + "\"");
      for (const std::string& name : folders) result.Detail("staging folder: " + name);
    } else {
      // Also reached with no folders at all, where it reports 0.
      result.Detail(std::to_string(folders.size()) +
                    " staging folder(s), each owned by a running "
                    "tunnel");
    }
  }
  if (!walk.processes_known) {
    result.Note(Verdict::CannotCheck,
                "the running processes cannot be listed, or the service's own process is not "
                "known");
  } else if (!walk.workers.empty() && !walk.client_running) {
    // The kill switch's block stays for as long as a worker runs: with no client, that only
    // keeps the computer offline (the kill-switch check says the same).
    result.Note(Verdict::Warn,
                std::to_string(walk.workers.size()) + " quor-worker.exe process(es) (pid " +
                    PidList(walk.workers) + ") running while no quor.exe runs" +
                    (walk.outbound_blocked
                         ? ", and the kill switch blocks outbound traffic: this computer is "
                           "offline"
                         : ""),
                "an administrator ends them: taskkill /f /pid " + std::to_string(walk.workers[0]));
  } else {
    // Either no worker runs or a client runs beside the workers; a client without a worker is no
    // leftover.
    result.Detail(std::to_string(walk.workers.size()) + " tunnel worker(s) running" +
                  (walk.client_running ? ", a client is running" : ""));
  }
  result.Conclude("no staging folder left behind, no worker without a client");
  return result;
}

}  // namespace quor::doctor
