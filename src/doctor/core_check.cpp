// The core library: the installed worker identifies itself and its core within a time limit,
// and the TUN driver's DLL sits trusted beside it.
#include <string>

#include "doctor/child_output.h"
#include "doctor/doctor.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

constexpr char kIdentifyMarker[] = "QUOR-WORKER/1 ";
constexpr uint32_t kIdentifyLibraryExit = 69;
constexpr char kReinstall[] = "reinstall QUOR: the core library must match the worker";

// The first line, without its line end.
std::string FirstLine(const std::string& text) {
  std::size_t end = text.find_first_of("\r\n");
  return end == std::string::npos ? text : text.substr(0, end);
}

void CheckIdentify(CheckResult* result, const WidePath& resources) {
  WidePath worker;
  if (!ComposeChildPath(resources, kWorkerImageName, &worker)) {
    result->Note(Verdict::CannotCheck, "the worker's path is too long");
    return;
  }
  uint32_t exit_code = 0;
  std::string output;
  switch (RunCaptured(worker.c_str(), u"--identify", resources.c_str(), kIdentifyLimitMs,
                      &exit_code, &output)) {
    case ChildRun::NotStarted:
      result->Note(Verdict::Fail, "quor-worker.exe --identify could not be started",
                   "reinstall QUOR");
      return;
    case ChildRun::TimedOut:
      result->Note(Verdict::Fail,
                   "quor-worker.exe --identify did not finish within " +
                       std::to_string(kIdentifyLimitMs / 1000) + " s: the core library hangs",
                   kReinstall);
      return;
    case ChildRun::Broken:
      result->Note(Verdict::CannotCheck, "the output of quor-worker.exe --identify broke off");
      return;
    case ChildRun::Ran:
      break;
  }
  std::string line = FirstLine(output);
  if (exit_code == kIdentifyLibraryExit) {
    result->Note(Verdict::Fail,
                 "quor-worker.exe --identify exited 69: quorcore.dll is missing or incompatible",
                 kReinstall);
  } else if (exit_code != 0) {
    result->Note(Verdict::Fail, "quor-worker.exe --identify exited " + std::to_string(exit_code),
                 kReinstall);
  } else if (line.compare(0, sizeof kIdentifyMarker - 1, kIdentifyMarker) != 0 ||
             line.size() == sizeof kIdentifyMarker - 1) {
    result->Note(Verdict::Fail, "quor-worker.exe --identify printed no QUOR-WORKER/1 line",
                 kReinstall);
  } else {
    result->Detail("identify: " + line);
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

CheckResult CheckCoreLibrary(const Walk& walk) {
  CheckResult result;
  result.id = "core";
  if (walk.resources_folder.empty()) {
    result.Note(Verdict::CannotCheck, "the resources folder is not known");
    return result;
  }
  CheckIdentify(&result, walk.resources_folder);
  CheckWintun(&result, walk.resources_folder);
  std::string identified;
  for (const std::string& line : result.details) {
    if (line.compare(0, 10, "identify: ") == 0) identified = line.substr(10);
  }
  result.Conclude(identified + "; wintun.dll present and trusted");
  return result;
}

}  // namespace quor::doctor
