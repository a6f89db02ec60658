#include "doctor/doctor.h"

#include "os/console.h"
#include "os/module.h"

namespace quor::doctor {
namespace {

constexpr char kUsage[] = "usage: quor-doctor [--json] [--bundle FILE]\n";
constexpr char kNoSafeSearch[] =
    "quor-doctor: the DLL search cannot be restricted to System32; not running\n";

}  // namespace

void LocateInstallation(Walk* walk) {
  QUOR_STATUS status{};
  walk->located = walk->client != nullptr &&
                  QuorLocateInstallation(walk->client, &walk->installation, &status) == QUOR_OK;
}

Report RunAllChecks() {
  Report report;
  report.header = DescribeRun();
  Walk walk;
  if (QuorClientCreate(nullptr, &walk.client) != QUOR_OK) walk.client = nullptr;
  LocateInstallation(&walk);
  CheckResult installation = CheckInstallation(&walk);
  CheckResult core = CheckCoreLibrary(&walk);
  CheckResult service = CheckService(&walk);
  CheckResult service_security = CheckServiceSecurity(walk);
  TakeProcessCensus(&walk);
  // Before the pipe check talks to the service, which tidies the marker at some requests.
  CheckResult kill_switch = CheckKillSwitch(&walk);
  CheckResult pipe = CheckPipe(walk);
  CheckResult leftovers = CheckLeftovers(walk);
  CheckResult events = CheckEvents(&report.event_lines);
  NoteEventSource(&events, walk);
  QuorClientDestroy(walk.client);
  report.header.worker = walk.worker_line;
  report.checks = {installation, core,        service,   service_security,
                   pipe,         kill_switch, leftovers, events};
  for (CheckResult& check : report.checks) check.Finish();
  return report;
}

int RunDoctor(const std::vector<std::string>& args) {
  // Before anything can load a DLL: this tool may be a copy run elevated from a folder others
  // can write to (Downloads), and the DLLs it loads on demand must come from System32, never
  // from beside the exe.
  if (!os::SetDefaultDllDirectories(os::kLoadLibrarySearchSystem32)) {
    os::WriteStd(os::StdStream::Error, kNoSafeSearch, sizeof kNoSafeSearch - 1);
    return kExitCannotRun;
  }
  bool json = false;
  const std::string* bundle = nullptr;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--json" && !json) {
      json = true;
    } else if (args[i] == "--bundle" && bundle == nullptr && i + 1 < args.size() &&
               !args[i + 1].empty()) {
      bundle = &args[++i];
    } else {
      os::WriteStd(os::StdStream::Error, kUsage, sizeof kUsage - 1);
      return kExitCannotRun;
    }
  }
  Report report = RunAllChecks();
  std::string out = json ? FormatJson(report) : FormatText(report);
  if (bundle != nullptr) {
    std::string message;
    if (!WriteBundleFile(*bundle, FormatBundle(report), &message)) {
      os::WriteStd(os::StdStream::Output, out.data(), out.size());
      os::WriteStd(os::StdStream::Error, message.data(), message.size());
      return kExitCannotRun;
    }
    if (!json) out += "bundle: written to " + *bundle + "\n";
  }
  os::WriteStd(os::StdStream::Output, out.data(), out.size());
  return ExitCodeFor(report.checks);
}

}  // namespace quor::doctor
