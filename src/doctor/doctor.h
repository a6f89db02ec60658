// quor-doctor: walks the chain a tunnel needs (installation, core library, service, its
// security, the pipe, the kill switch, what forced ends leave behind) and says per link what is
// wrong and how to fix it. It changes nothing, runs as a standard user (what it may not see is
// CANNOT CHECK, never a failure) and bounds every wait.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/wide_path.h"
#include "doctor/check_result.h"
#include "quorclient.h"

namespace quor::doctor {

inline constexpr int kExitAllOk = 0;
inline constexpr int kExitFindings = 1;
inline constexpr int kExitCannotRun = 2;

// Bounds of the steps that wait on other processes.
inline constexpr uint32_t kIdentifyLimitMs = 5000;
inline constexpr uint32_t kPendingStateWaitMs = 2000;
inline constexpr uint32_t kPendingStatePollMs = 250;
inline constexpr uint32_t kPipeOpenLimitMs = 3000;
inline constexpr uint32_t kPipeReplyLimitMs = 3000;

inline constexpr uint32_t kServiceStopped = 1;
inline constexpr uint32_t kServiceRunning = 4;

// Another service registration whose command line runs the installed worker (a leftover of an
// older installation, say "QuorTunnelOld").
struct OtherRegistration {
  std::string name;
  uint32_t state = 0;
  uint32_t pid = 0;  // 0 unless running
};

// What one check learns that a later one needs.
struct Walk {
  QUOR_CLIENT* client = nullptr;  // the client library's context, owned by whoever made the Walk
  bool located = false;           // the client library located the installation
  QUOR_INSTALLATION installation{};
  WidePath resources_folder;     // empty when Program Files could not be formed
  bool worker_runnable = false;  // its folders, the worker and the core library are trusted
  std::optional<std::string> worker_line;  // what --identify printed, when it ran and did so
  bool service_known = false;              // the service's state could be read (registered or not)
  bool service_registered = false;
  uint32_t service_state = 0;
  uint32_t service_pid = 0;  // 0 unless running
  std::vector<OtherRegistration> other_registrations;
  bool processes_known = false;
  std::vector<uint32_t> workers;  // quor-worker.exe processes of no service registration
  bool client_running = false;    // a quor.exe runs
  bool outbound_blocked = false;  // a firewall profile blocks outbound traffic
  bool block_liftable = false;    // ... and the service will lift that block
};

CheckResult CheckInstallation(Walk* walk);
CheckResult CheckCoreLibrary(Walk* walk);
CheckResult CheckService(Walk* walk);
CheckResult CheckServiceSecurity(const Walk& walk);
void TakeProcessCensus(Walk* walk);
CheckResult CheckKillSwitch(Walk* walk);
CheckResult CheckPipe(const Walk& walk);
CheckResult CheckLeftovers(const Walk& walk);

// The registration running as `pid`, or nullptr.
const OtherRegistration* OtherRegistrationRunningAs(const Walk& walk, uint32_t pid);
// "sc delete <name>", after "sc stop <name>" when it runs.
std::string RemoveRegistrationFix(const OtherRegistration& other);

// The service's event trail: its last kEventsShown events as details; `lines` gets the last
// kEventsBundled lines (oldest first) when the trail could be read.
inline constexpr std::size_t kEventsShown = 20;
inline constexpr std::size_t kEventsBundled = 1000;
CheckResult CheckEvents(std::vector<std::string>* lines);
// Into the events check: a WARN when the Event Log source QuorTunnel is missing or names
// another message file than the installed worker.
void NoteEventSource(CheckResult* check, const Walk& walk);

// The client library's view of the installation into `walk` (located stays false on failure).
void LocateInstallation(Walk* walk);

// What and when: so that a report pasted into a ticket says which tool, when, on which
// Windows, about which worker.
struct ReportHeader {
  std::string tool_version;           // this tool's own version
  std::string generated_at;           // UTC, ISO 8601: "2026-03-14T15:09:26Z"
  std::optional<std::string> os;      // "Windows 10.0 build 19045"; empty when unknown
  std::optional<std::string> worker;  // the worker's --identify line; empty when not run
};

struct Report {
  ReportHeader header;
  std::vector<CheckResult> checks;            // in the order they are shown
  std::vector<std::string> event_lines = {};  // the trail's last lines, as CheckEvents read them
};

// The time and the Windows version, taken when the walk begins.
ReportHeader DescribeRun();

// Every check, in the order they are shown, with the header.
Report RunAllChecks();

// 0 when nothing was found wrong (CANNOT CHECK included), 1 when any check is WARN or FAIL.
int ExitCodeFor(const std::vector<CheckResult>& checks);

std::string FormatText(const Report& report);
// `events` in it: the last kEventsShown events, parsed.
std::string FormatJson(const Report& report);
// The support bundle: the whole report, the last kEventsBundled events (parsed) and the
// versions of the tool, the worker and Windows. Never anything of a configuration.
std::string FormatBundle(const Report& report);

// Writes the bundle to a new file at exactly the path asked for (bundle_file.cpp says how);
// false with the line for standard error.
bool WriteBundleFile(const std::string& path_utf8, const std::string& content,
                     std::string* failure);

// The whole tool: arguments (without the program name) to the exit code; the report goes to
// standard output, a usage error to standard error with 2. It first restricts the DLL search
// to System32 (and runs nothing, 2, when it cannot): main calls it before anything else.
int RunDoctor(const std::vector<std::string>& args);

}  // namespace quor::doctor
