// Fault sweeps over the fake OS. A run that passes is recorded call by call (every seam call the
// fake counts); then it is run again once per recorded call, with only that call failing and
// with an error that call really reports when it fails. After every run the run's own outcome
// check is applied, and so are the checks every run over the fake must pass: no handle, heap
// block, security descriptor or core string left behind, nothing the fake saw done wrong, no
// hang, and (when the run names its size) the secret buffer wiped before it was freed.
//
// A run is a function that builds its fake world (the sweep has just reset it, run the
// options' prepare step if any, and armed the fault) and runs the code under test, closing the
// handles the test itself holds before it returns; an outcome check is a function of what the run
// returned and what the fake saw, and is told which call failed (none for the recorded run).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_core.h"
#include "support/fake_os.h"
#include "support/fake_security.h"

namespace quor::fake {

struct Fault {
  std::string call;       // the Win32 name
  int nth = 0;            // which call of that name fails, from 1
  std::size_t index = 0;  // its position among the recorded calls, from 0
  uint32_t error = 0;

  std::string Describe() const {
    return "call " + std::to_string(index + 1) + ": " + call + " #" + std::to_string(nth) +
           " fails with " + std::to_string(error);
  }
};

// What a failing call of each name reports. A name missing here fails the sweep, so that a
// new fake call gets a deliberate choice rather than a default.
inline uint32_t PlausibleError(const std::string& call) {
  struct Entry {
    const char* call;
    uint32_t error;
  };
  static constexpr Entry kErrors[] = {
      {"AddDllDirectory", 87},  // ERROR_INVALID_PARAMETER
      {"AssignProcessToJobObject", 5},
      {"AttachConsole", 6},     // ERROR_INVALID_HANDLE: the process has no console
      {"BCryptGenRandom", 31},  // ERROR_GEN_FAILURE
      {"CancelIoEx", 1168},     // ERROR_NOT_FOUND: nothing left to cancel
      {"ChangeServiceConfig2W", 5},
      {"ChangeServiceConfigW", 5},
      {"CommandLineToArgvW", 8},  // ERROR_NOT_ENOUGH_MEMORY
      {"ConnectNamedPipe", 232},  // ERROR_NO_DATA: the client came and went
      {"ControlService", 1062},   // ERROR_SERVICE_NOT_ACTIVE
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 8},
      {"CopyFileW", 32},        // ERROR_SHARING_VIOLATION
      {"CreateDirectoryW", 5},  // ERROR_ACCESS_DENIED
      {"CreateEventW", 1450},   // ERROR_NO_SYSTEM_RESOURCES
      {"CreateFileW", 5},
      {"CreateJobObjectW", 1450},
      {"CreateNamedPipeW", 231},  // ERROR_PIPE_BUSY
      {"CreatePipe", 1450},
      {"CreateProcessW", 2},  // ERROR_FILE_NOT_FOUND
      {"CreateServiceW", 5},
      {"CreateThread", 8},
      {"CreateTimerQueueTimer", 8},
      {"CreateToolhelp32Snapshot", 5},
      {"DeleteFileW", 32},
      {"DeleteService", 5},
      {"DeleteTimerQueueTimer", 6},
      {"DuplicateHandle", 8},
      {"EnumServicesStatusExW", 5},
      {"FindFirstFileW", 5},
      {"FindNextFileW", 1392},  // ERROR_FILE_CORRUPT: a listing that broke off
      {"FreeConsole", 6},
      {"GenerateConsoleCtrlEvent", 6},
      {"GetDriveTypeW", 3},  // it sets no error; DRIVE_NO_ROOT_DIR is its way of failing
      {"GetEnvironmentStringsW", 8},
      {"GetEnvironmentVariableW", 203},  // ERROR_ENVVAR_NOT_FOUND
      {"GetExitCodeProcess", 6},         // ERROR_INVALID_HANDLE
      {"GetFileAttributesW", 5},
      {"GetFileSizeEx", 5},
      {"GetFileType", 6},
      {"GetFinalPathNameByHandleW", 5},
      {"GetFullPathNameW", 123},  // ERROR_INVALID_NAME
      {"GetHandleInformation", 6},
      {"GetModuleFileNameW", 122},  // ERROR_INSUFFICIENT_BUFFER
      {"GetNamedPipeClientProcessId", 233},
      {"GetNamedPipeClientSessionId", 233},
      {"GetNamedPipeInfo", 6},
      {"GetNamedPipeServerProcessId", 233},
      {"GetNamedPipeServerSessionId", 233},
      {"GetNamedSecurityInfoW", 5},
      {"GetOverlappedResult", 109},  // ERROR_BROKEN_PIPE
      {"GetProcAddress", 127},       // ERROR_PROC_NOT_FOUND
      {"GetProcessId", 6},
      {"GetSecurityDescriptorDacl", 1338},  // ERROR_INVALID_SECURITY_DESCR
      {"GetSecurityInfo", 5},
      {"GetSystemDirectoryW", 122},
      {"GetSystemWindowsDirectoryW", 122},
      {"GetTokenInformation", 5},
      {"GetVolumeInformationW", 21},  // ERROR_NOT_READY
      {"HeapAlloc", 8},
      {"InitializeProcThreadAttributeList", 8},
      {"LoadLibraryExW", 126},          // ERROR_MOD_NOT_FOUND
      {"LookupAccountSidW", 1332},      // ERROR_NONE_MAPPED
      {"MoveFileExW", 32},              // ERROR_SHARING_VIOLATION: a reader holds the file
      {"NetUserGetLocalGroups", 2221},  // NERR_UserNotFound
      {"OpenProcess", 87},              // ERROR_INVALID_PARAMETER: the process has ended
      {"OpenProcessToken", 5},
      {"OpenSCManagerW", 5},
      {"OpenServiceW", 5},
      {"PeekNamedPipe", 233},  // ERROR_PIPE_NOT_CONNECTED (109 is a writer closing, no failure)
      {"ProcessIdToSessionId", 5},
      {"QueryFullProcessImageNameW", 5},
      {"QueryServiceConfigW", 5},
      {"QueryServiceObjectSecurity", 5},
      {"QueryServiceStatusEx", 6},
      {"ReadFile", 109},
      {"RegDeleteKeyValueW", 5},
      {"RegDeleteTreeW", 5},
      {"RegisterEventSourceW", 1722},  // RPC_S_SERVER_UNAVAILABLE: the event log service is down
      {"ReportEventW", 1502},          // ERROR_LOG_FILE_FULL
      {"RegGetValueW", 5},
      {"RegSetKeyValueW", 5},
      {"RemoveDirectoryW", 32},  // ERROR_SHARING_VIOLATION: the folder is in use
      {"RtlGetVersion", 87},
      {"ResetEvent", 6},
      {"ResumeThread", 5},
      {"SetConsoleCtrlHandler", 87},
      {"SetCurrentDirectoryW", 2},
      {"SetDefaultDllDirectories", 87},
      {"SetEnvironmentVariableW", 8},
      {"SetFileAttributesW", 5},
      {"SetFileInformationByHandle", 5},
      {"SetHandleInformation", 6},
      {"SetInformationJobObject", 87},
      {"_setmode", 22},  // EINVAL
      {"SetServiceObjectSecurity", 5},
      {"SetServiceStatus", 6},
      {"ShellExecuteExW", 2},  // ERROR_FILE_NOT_FOUND: the worker is missing
      {"SHGetKnownFolderPath", 2},
      {"signal", 22},
      {"StartServiceW", 1058},  // ERROR_SERVICE_DISABLED
      {"TerminateProcess", 5},
      {"UpdateProcThreadAttribute", 87},
      {"WaitForMultipleObjects", 6},
      {"WaitForSingleObject", 6},
      {"WaitNamedPipeW", 121},  // ERROR_SEM_TIMEOUT
      {"WriteFile", 232},       // ERROR_NO_DATA: the client is closing its end
  };
  for (const Entry& entry : kErrors) {
    if (call == entry.call) return entry.error;
  }
  return 0;
}

struct SweepOptions {
  // Virtual time after which a run that has not returned counts as hung.
  uint64_t time_limit_ms = 3600000;
  // When not 0: every freed heap block of exactly this size must have been zeroed first.
  std::size_t secret_size = 0;
  // Builds the part of the world that itself makes seam calls (an event the test hands to the
  // code, say): run after the reset and before the fault is armed, neither recorded nor failed.
  std::function<void()> prepare;
};

namespace sweep_detail {

inline void ExpectNothingLeft(const SweepOptions& options) {
  EXPECT_THAT(OpenHandleKinds(), ::testing::IsEmpty()) << "handles left open";
  EXPECT_EQ(LiveAllocationCount(), 0u) << "heap blocks left allocated";
  EXPECT_EQ(LiveSecurityDescriptors(), 0) << "security descriptors not freed";
  EXPECT_THAT(Problems(), ::testing::IsEmpty());
  if (FakeCore* core = InstalledFakeCore()) {
    EXPECT_EQ(core->strings_outstanding, 0) << "core strings not released";
  }
  if (options.secret_size != 0) {
    for (const FreedBlock& block : FreedBlocks()) {
      if (block.size == options.secret_size) {
        EXPECT_TRUE(block.zeroed) << "a secret buffer was freed without being wiped";
      }
    }
  }
}

// Resets the world and prepares it; returns where the run's own calls begin in CallLog().
inline std::size_t Prepare(const SweepOptions& options) {
  Reset();
  if (options.prepare) options.prepare();
  return CallLog().size();
}

template <typename Outcome>
std::optional<Outcome> RunOnce(const std::function<Outcome()>& run, const SweepOptions& options) {
  At(options.time_limit_ms, [] { throw Deadlock("still running at the sweep's time limit"); });
  try {
    return run();
  } catch (const Deadlock& hang) {
    ADD_FAILURE() << "the run hung: " << hang.what();
    return std::nullopt;
  }
}

}  // namespace sweep_detail

// Records `run`, checks it, then reruns it once per recorded call with that call failing.
// Returns the number of calls swept.
template <typename Outcome>
std::size_t SweepFaults(const std::function<Outcome()>& run,
                        const std::function<void(const Outcome&, const Fault*)>& check,
                        const SweepOptions& options = {}) {
  std::size_t begin = sweep_detail::Prepare(options);
  std::optional<Outcome> recorded = sweep_detail::RunOnce(run, options);
  if (!recorded) return 0;
  const std::vector<std::string> calls(CallLog().begin() + begin, CallLog().end());
  {
    SCOPED_TRACE("the recorded run, nothing failing");
    check(*recorded, nullptr);
    sweep_detail::ExpectNothingLeft(options);
  }

  std::map<std::string, int> seen;
  for (std::size_t index = 0; index < calls.size(); ++index) {
    Fault fault{calls[index], ++seen[calls[index]], index, PlausibleError(calls[index])};
    SCOPED_TRACE(fault.Describe());
    if (fault.error == 0) {
      ADD_FAILURE() << "no plausible error for " << fault.call << " in the sweep's table";
      continue;
    }
    begin = sweep_detail::Prepare(options);
    FailCall(fault.call, fault.nth, fault.error);
    std::optional<Outcome> outcome = sweep_detail::RunOnce(run, options);
    if (!outcome) continue;
    // Up to the failing call the rerun must repeat the recording, or the sweep is not
    // failing the call it names.
    const std::vector<std::string>& log = CallLog();
    bool same_prefix = log.size() > begin + index &&
                       std::equal(calls.begin(), calls.begin() + index + 1, log.begin() + begin);
    EXPECT_TRUE(same_prefix) << "the rerun did not repeat the recorded calls up to the fault";
    check(*outcome, &fault);
    sweep_detail::ExpectNothingLeft(options);
  }
  return calls.size();
}

// For the sweep's own summary line in the test output.
inline void ReportSwept(const char* run_name, std::size_t calls) {
  std::printf("[ sweep    ] %s: %zu calls swept\n", run_name, calls);
  ::testing::Test::RecordProperty(std::string("calls_swept_") + run_name, static_cast<int>(calls));
}

}  // namespace quor::fake
