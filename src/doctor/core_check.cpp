// The core library: the installed worker identifies itself and its core within a time limit,
// asked the way every client asks it (the client library), and the TUN driver's DLL sits
// trusted beside it.
#include <string>

#include "doctor/doctor.h"
#include "protocol/worker_modes.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

// CheckIdentify casts WidePath's char16_t text to QUOR_WCHAR without converting it, which only
// works while both units have the same size.
static_assert(sizeof(QUOR_WCHAR) == sizeof(char16_t), "the library's paths are UTF-16");

std::string IdentifyRun() {
  return std::string("quor-worker.exe ") + kModeIdentify;
}

constexpr char kReinstall[] = "reinstall QUOR: the core library must match the worker";

// Only QUOR_OK fills worker_line, which later becomes this check's OK reason and the worker entry
// in the report header. Every other outcome leaves it unset and notes a finding.
void CheckIdentify(CheckResult* result, Walk* walk_state) {
  const Walk& walk = *walk_state;
  // The library locates the worker unless the installation folder's registry value is refused,
  // which does not move the worker: it always sits in the resources folder.
  WidePath worker;
  if (!walk.located && !ComposeChildPath(walk.resources_folder, kWorkerImageName, &worker)) {
    result->Note(Verdict::CannotCheck, "the worker's path is too long");
    return;
  }
  // May point into the local `worker`, so that buffer has to outlive the QuorIdentify call.
  const QUOR_WCHAR* worker_path = walk.located
                                      ? walk.installation.worker_path
                                      : reinterpret_cast<const QUOR_WCHAR*>(worker.c_str());
  char line[512] = {};
  uint32_t exit_code = 0;
  QUOR_STATUS status{};
  QUOR_RESULT outcome = QuorIdentify(walk.client, worker_path, kIdentifyLimitMs, line, sizeof line,
                                     &exit_code, &status);
  switch (outcome) {
    case QUOR_OK:
      walk_state->worker_line = line;
      result->Detail(std::string("identify: ") + line);
      return;
    case QUOR_TUNNEL_FAILED:
      // This exit code is told apart because it puts the blame on the core library; any other is
      // reported by its bare number.
      if (exit_code == kIdentifyCoreUnavailable) {
        result->Note(Verdict::Fail,
                     IdentifyRun() + " exited " + std::to_string(exit_code) +
                         ": quorcore.dll is missing or incompatible",
                     kReinstall);
      } else {
        result->Note(Verdict::Fail, IdentifyRun() + " exited " + std::to_string(exit_code),
                     kReinstall);
      }
      return;
    case QUOR_TIMEOUT:
      // Whole seconds by integer division: 5000 ms reads "5 s", and a limit of 5500 would read the
      // same.
      result->Note(Verdict::Fail,
                   IdentifyRun() + " did not finish within " +
                       std::to_string(kIdentifyLimitMs / 1000) + " s: the core library hangs",
                   kReinstall);
      return;
    case QUOR_PROTOCOL_ERROR:
      result->Note(Verdict::Fail, IdentifyRun() + " printed no single " + kIdentifyTag + "line",
                   kReinstall);
      return;
    default:
      result->Note(Verdict::Fail,
                   IdentifyRun() + " could not be run: " + QuorResultText(outcome) + " (error " +
                       std::to_string(status.win32_error) + ")",
                   "reinstall QUOR");
      return;
  }
}

void CheckWintun(CheckResult* result, const WidePath& resources) {
  WidePath wintun;
  if (!ComposeChildPath(resources, u"wintun.dll", &wintun)) return;
  TrustReason why;
  if (IsPathTrusted(wintun.c_str(), false, TrustMode::Object, &why)) {
    result->Detail("wintun.dll: trusted");
    return;
  }
  std::string line = "wintun.dll " + Utf8Text(wintun.c_str()) + ": " + ExplainTrust(why, false);
  // Only unreadable security with error 5 is CANNOT CHECK. The same fault with another error is a
  // FAIL, like every other reason for distrust.
  if (why.fault == TrustFault::SecurityUnreadable && why.error == 5) {
    result->Note(Verdict::CannotCheck, line);
  } else {
    result->Note(Verdict::Fail, line,
                 why.fault == TrustFault::Missing
                     ? "reinstall QUOR: the core library cannot create the TUN adapter without it"
                     : "an administrator reinstalls QUOR");
  }
}

}  // namespace

// Needs client, resources_folder and worker_runnable settled beforehand, so RunAllChecks calls it
// after LocateInstallation and CheckInstallation. `walk` refers to the same object as
// `walk_state`, so a worker_line stored by CheckIdentify is visible through it at the end.
CheckResult CheckCoreLibrary(Walk* walk_state) {
  const Walk& walk = *walk_state;
  CheckResult result;
  result.id = "core";
  if (walk.resources_folder.empty() || walk.client == nullptr) {
    result.Note(Verdict::CannotCheck, "the installed worker is not known");
    return result;
  }
  if (walk.worker_runnable) {
    CheckIdentify(&result, walk_state);
  } else {
    // A worker or core library others could have replaced is not run: this tool may run
    // elevated.
    result.Note(Verdict::CannotCheck,
                IdentifyRun() +
                    " not run: the installation check does not trust the worker, its core "
                    "library or their folders");
  }
  // Runs whatever became of the identify step. If the worker was not run (CANNOT CHECK) and the
  // DLL is missing (FAIL), the DLL's finding becomes the check's reason; if both are FAIL, the
  // identify finding stays, being first.
  CheckWintun(&result, walk.resources_folder);
  // The text is built even when a finding makes Conclude ignore it, and worker_line may then be
  // unset; value_or avoids the exception value() would throw.
  result.Conclude(walk.worker_line.value_or("") + "; wintun.dll present and trusted");
  return result;
}

}  // namespace quor::doctor
