/*
 * Takes one tunnel run from binding the client to the exit code. RunPhases goes step by step and
 * returns at the first failure, leaving in RunState the status byte and exit code reached by then;
 * RunTunnelWorker afterwards reports, wipes and releases in a fixed order. The watchdog thread
 * shares the WorkerSession: it raises the stop flag that Supervise polls, and ends once the end
 * sequence signals the stop event.
 */
#include "tunnel/tunnel_worker.h"

#include "common/exit_codes.h"
#include "common/utf.h"
#include "common/wiped_buffer.h"
#include "core/core_library.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/event.h"
#include "os/memory.h"
#include "os/object_wait.h"
#include "os/thread.h"
#include "policy/tunnel_config.h"
#include "protocol/status_bytes.h"
#include "protocol/tunnel_request.h"
#include "protocol/worker_result.h"
#include "tunnel/core_start.h"
#include "tunnel/geo_staging.h"
#include "tunnel/handshake.h"
#include "tunnel/session_pipe.h"
#include "tunnel/stop_flag.h"
#include "tunnel/watchdog.h"

namespace quor {
namespace {

// What the run holds besides the session, released by the end sequence.
struct RunState {
  uint8_t status = kStatusError;
  int exit_code = EX_DATAERR;
  char* configuration = nullptr;  // L + 1 bytes
  uint32_t configuration_length = 0;
  char* assets_path = nullptr;  // UTF-8
  WorkerResult result;          // for the service's trail (version 2)
};

// The core's version text for the trail, copied and released at once.
void NoteCoreVersion(const CoreLibrary& core, RunState* run) {
  char* version = core.XrayVersion();
  if (version == nullptr) return;
  std::size_t length = 0;
  while (length < kWorkerResultCoreBytes && version[length] != 0) ++length;
  run->result.core.assign(version, length);
  core.FreeString(version);
}

// The result takes the status only once the byte has gone out, so a failed send leaves it as it
// was.
bool SendStatus(const WorkerSession& session, uint8_t status, RunState* run) {
  if (!SendStatusByte(session, status)) return false;
  run->result.status = status;
  return true;
}

bool ReadRequest(WorkerSession* session, RunState* run, TunnelRequestSizes* sizes,
                 uint64_t deadline) {
  uint8_t magic[kTunnelRequestMagicSize];
  if (!ReadExact(*session, magic, sizeof magic, deadline) || !IsTunnelRequestMagic(magic)) {
    return false;
  }
  uint8_t header[kTunnelRequestSizesSize];
  if (!ReadExact(*session, header, sizeof header, deadline) ||
      !ParseTunnelRequestHeader(header, sizes)) {
    return false;
  }
  // Widened before the addition: with a 64-bit size_t, a length of 4294967295 asks for 4294967296
  // bytes, where 32-bit arithmetic would wrap to 0.
  run->configuration = static_cast<char*>(os::AllocateBytes(std::size_t{sizes->configuration} + 1));
  if (run->configuration == nullptr) return false;
  // Set before the read, because the end sequence wipes by this length even when the read fails.
  run->configuration_length = sizes->configuration;
  if (!ReadExact(*session, run->configuration, sizes->configuration, deadline)) return false;
  // The core start gets only a pointer, so a NUL at byte 40 of 100 would let it see 40 bytes where
  // the check was given 100.
  for (uint32_t i = 0; i < sizes->configuration; ++i) {
    if (run->configuration[i] == 0) return false;
  }
  run->configuration[sizes->configuration] = 0;
  if (!CheckTunnelConfig(run->configuration, sizes->configuration)) {
    run->status = kStatusConfigRefused;
    return false;
  }
  return true;
}

bool StartWatchdog(WorkerSession* session) {
  // Manual reset, so one signal stays visible to whichever of the watchdog's two waits comes next.
  // It must exist before the thread, which waits on it at once.
  session->stopEvent = os::CreateManualResetEvent();
  if (!os::IsValid(session->stopEvent)) return false;
  session->watchdogThread = os::StartThread(WatchdogThread, session);
  return os::IsValid(session->watchdogThread);
}

// The staging folder when there is one, else the resources folder, as UTF-8 for the core.
bool SetAssetsPath(const CoreLibrary& core, const WorkerSession& session, RunState* run) {
  const WidePath& folder =
      session.stagingFolder.empty() ? session.resourcesFolder : session.stagingFolder;
  std::size_t size = 0;
  if (!Utf16ToUtf8(folder.c_str(), folder.size() + 1, nullptr, 0, &size) || size == 0) {
    return false;
  }
  run->assets_path = static_cast<char*>(os::AllocateBytes(size));
  if (run->assets_path == nullptr) return false;
  std::size_t written = 0;
  if (!Utf16ToUtf8(folder.c_str(), folder.size() + 1, run->assets_path, size, &written) ||
      written == 0) {
    os::FreeBytes(run->assets_path);
    // Cleared because the end sequence frees this pointer too.
    run->assets_path = nullptr;
    return false;
  }
  core.SetAssetsPath(run->assets_path);
  return true;
}

// Returns when the core stops by itself or a stop is requested; a request is noticed after the
// current sleep, and the caller calls XrayStop either way.
void Supervise(const CoreLibrary& core) {
  while (core.XrayIsRunning() != 0) {
    os::Sleep(kSupervisionPollMs);
    if (StopRequested()) return;
  }
}

// Runs the phases up to the core's stop; the caller runs the end sequence.
void RunPhases(const char* argument, int version, WorkerSession* session, RunState* run) {
  bool bound =
      version == 1 ? ConnectClientPipe(session, argument) : AcceptServiceHandoff(session, argument);
  if (!bound) return;

  uint64_t deadline = os::TickCount64() + kRequestDeadlineMs;
  TunnelRequestSizes sizes;
  if (!ReadRequest(session, run, &sizes, deadline)) return;
  if (!StageGeoData(session, {sizes.geoip, sizes.geosite}, deadline)) return;
  if (!ClientChecksPass(*session)) return;

  run->exit_code = EX_UNAVAILABLE;
  // Running before the core is bound, so a client lost or a cancel during binding or start is
  // noticed as well.
  if (!StartWatchdog(session)) return;
  CoreLibrary core;
  if (BindCoreLibrary(&core) != CoreBinding::Ready) return;
  if (version == 2) NoteCoreVersion(core, run);
  if (!SetAssetsPath(core, *session, run)) return;

  run->exit_code = EX_SOFTWARE;
  run->status = StartCoreWithRetries(core, run->configuration, *session, &run->result.attempts);
  WipeBytes(run->configuration, run->configuration_length + 1);
  if (run->status != kStatusRunning) return;

  // If the byte cannot be sent or a stop has already come, supervision is skipped but the core is
  // still stopped.
  if (SendStatus(*session, kStatusRunning, run) && !StopRequested()) Supervise(core);
  char* stop_error = core.XrayStop();
  if (stop_error == nullptr) {
    run->exit_code = EX_OK;
  } else {
    core.FreeString(stop_error);
  }
}

}  // namespace

int RunTunnelWorker(const char* argument, int version) {
  WorkerSession session;
  RunState run;
  RunPhases(argument, version, &session, &run);

  // The end sequence, always in this order.
  if (os::IsValid(session.clientProcess) && run.status != kStatusRunning &&
      os::PollObject(session.clientProcess) == os::kWaitTimeout) {
    // Sent only if the core never reached running: otherwise RunPhases has already tried to send
    // kStatusRunning.
    SendStatus(session, run.status, &run);
  }
  if (run.configuration != nullptr) {
    // The whole block: a read that failed part-way never wrote the terminator's byte.
    WipeBytes(run.configuration, run.configuration_length + 1);
    os::FreeBytes(run.configuration);
  }
  os::FreeBytes(run.assets_path);
  // Lets the watchdog leave either wait; without it the join below could hang or, after a failed
  // client check, the grace would run out and end the process.
  if (os::IsValid(session.stopEvent)) os::SignalEvent(session.stopEvent);
  if (os::IsValid(session.watchdogThread)) {
    os::WaitForObject(session.watchdogThread, os::kInfinite);
    os::CloseHandle(session.watchdogThread);
  }
  // Closed only after the join, since the watchdog polls these handles.
  os::CloseHandle(session.stopEvent);
  os::CloseHandle(session.pipe);
  os::CloseHandle(session.clientProcess);
  os::CloseHandle(session.cancelEvent);
  RemoveStagingFolder(session);
  if (version == 2) {
    // The last thing on standard error, which the service reads into its trail.
    std::string line = FormatWorkerResult(run.result);
    os::WriteStd(os::StdStream::Error, line.data(), line.size());
  }
  return run.exit_code;
}

}  // namespace quor
