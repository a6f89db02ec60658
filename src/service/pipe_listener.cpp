#include "service/pipe_listener.h"

#include "os/clock.h"
#include "os/event.h"
#include "os/object_wait.h"
#include "os/pipe_server.h"
#include "os/process_ids.h"
#include "os/security.h"
#include "os/system_info.h"
#include "service/event_log.h"
#include "service/event_trail.h"
#include "service/serve_client.h"
#include "service/service_host.h"
#include "service/worker_broker.h"

namespace quor {
namespace {

enum class Connect { Connected, Abandon, Discard, Stop };

// A connect that fails at once, with no client behind it (no resources, say), would otherwise
// make the loop replace instances as fast as it can: the pause after such a failure grows
// from the first step to the cap, and a served client resets it.
constexpr uint32_t kFailureBackoffFirstMs = 100;
constexpr uint32_t kFailureBackoffCapMs = 2000;

struct Listener {
  os::Handle stop_event;
  void* descriptor;
  os::Overlapped overlapped;
  WorkerSlot slot;
  os::Handle current = os::kNoHandle;
  uint32_t result = os::kErrorSuccess;
  bool failed_without_client = false;  // the last abandon or discard came from the call itself
  uint32_t failure_error = 0;          // and the error it failed with
  uint32_t backoff_ms = 0;             // the next pause; 0 until a failure
};

os::Handle CreateInstance(const Listener& l, bool first) {
  os::PipeInstanceParams params{};
  params.name = kServicePipeName;
  params.open_mode = os::kFileFlagOverlapped | os::kPipeAccessDuplex |
                     (first ? os::kFileFlagFirstPipeInstance : 0);
  params.pipe_mode = os::kPipeRejectRemoteClients;
  params.max_instances = os::kPipeUnlimitedInstances;
  params.out_buffer_size = kServicePipeBufferSize;
  params.in_buffer_size = kServicePipeBufferSize;
  params.default_timeout_ms = 0;
  params.security_descriptor = l.descriptor;
  return os::CreatePipeInstance(params);
}

Connect SortConnectError(uint32_t error) {
  switch (error) {
    case os::kErrorPipeConnected:
      return Connect::Connected;
    case os::kErrorOperationAborted:
      return Connect::Abandon;
    default:
      return Connect::Discard;
  }
}

// Waits for the pending connect, in this order of precedence: a stop request, the connection,
// the worker's exit (reaped at once, then the wait goes on). While the worker's standard error
// is open the wait wakes now and then to read it, so that the worker never stalls on it.
Connect WaitForConnection(Listener* l) {
  for (;;) {
    os::Handle handles[3] = {l->stop_event, l->overlapped.event, l->slot.workerProcess};
    uint32_t count = os::IsValid(l->slot.workerProcess) ? 3 : 2;
    uint32_t woke =
        os::WaitForAnyObject(handles, count, WorkerErrorPollLimit(l->slot, os::kInfinite));
    if (woke == os::kWaitTimeout) {
      DrainWorkerErrors(&l->slot);
      continue;
    }
    if (woke == os::kWaitObject0 + 1) {
      if (os::GetConnectResult(l->current, &l->overlapped, false)) return Connect::Connected;
      uint32_t error = os::LastError();
      if (error == os::kErrorIoPending || error == os::kErrorIoIncomplete) continue;
      return SortConnectError(error);
    }
    if (count == 3 && woke == os::kWaitObject0 + 2) {
      StopTunnelWorker(&l->slot, 0);
      continue;
    }
    // A failed wait ends the service like a stop, but not as a success.
    if (woke == os::kWaitFailed) l->result = os::LastError();
    return Connect::Stop;
  }
}

Connect ConnectCurrent(Listener* l) {
  l->failed_without_client = false;
  // A connect event left signalled would end every wait at once: the loop would spin on a
  // pending connect instead of waiting for it, so a reset that fails ends the service.
  if (!os::ResetManualEvent(l->overlapped.event)) {
    l->result = os::LastError();
    return Connect::Stop;
  }
  if (os::ConnectPipeInstance(l->current, &l->overlapped)) return Connect::Connected;
  uint32_t error = os::LastError();
  if (error == os::kErrorIoPending) return WaitForConnection(l);
  // 232: a client connected and closed before the call; any other failure here (or an abort)
  // had no client behind it and may well come again at once.
  l->failed_without_client = error != os::kErrorNoData && error != os::kErrorPipeConnected;
  l->failure_error = error;
  return SortConnectError(error);
}

// Replaces the current instance by a new one; false (with the result set) when it could not
// be created. `serve_first` hands the connected instance to ServeClient after the next one
// exists, so a second client always has an instance to connect to; in every case the new
// instance exists before the old one is closed.
bool ReplaceInstance(Listener* l, bool serve_first) {
  os::Handle next = CreateInstance(*l, false);
  bool created = os::IsValid(next);
  if (!created) l->result = os::LastError();
  if (serve_first) {
    ServeClient(l->current, &l->slot, l->stop_event);
  } else {
    os::CloseHandle(l->current);
  }
  l->current = next;
  return created;
}

// The pause after a failure no client caused: on the stop event, reaping an ended worker
// meanwhile. False when the loop must end (a stop, or a wait that failed).
bool BackOff(Listener* l) {
  l->backoff_ms = l->backoff_ms == 0 ? kFailureBackoffFirstMs : l->backoff_ms * 2;
  if (l->backoff_ms > kFailureBackoffCapMs) l->backoff_ms = kFailureBackoffCapMs;
  RecordEvent(EventLine("listener-error")
                  .Text("call", "ConnectNamedPipe")
                  .Number("error", l->failure_error)
                  .Number("backoff_ms", l->backoff_ms));
  ReportListenerError("ConnectNamedPipe", l->failure_error, l->backoff_ms);
  const uint64_t until = os::TickCount64() + l->backoff_ms;
  for (;;) {
    uint64_t now = os::TickCount64();
    if (now >= until) return true;
    os::Handle handles[2] = {l->stop_event, l->slot.workerProcess};
    uint32_t count = os::IsValid(l->slot.workerProcess) ? 2 : 1;
    uint32_t left = static_cast<uint32_t>(until - now);
    uint32_t woke = os::WaitForAnyObject(handles, count, WorkerErrorPollLimit(l->slot, left));
    if (woke == os::kWaitTimeout) {
      DrainWorkerErrors(&l->slot);
      continue;
    }
    if (count == 2 && woke == os::kWaitObject0 + 1) {
      StopTunnelWorker(&l->slot, 0);
      continue;
    }
    if (woke == os::kWaitFailed) {
      l->result = os::LastError();
      os::SignalEvent(l->stop_event);
    }
    return false;
  }
}

void RunConnectionLoop(Listener* l) {
  for (;;) {
    if (os::PollObject(l->stop_event) != os::kWaitTimeout) return;
    switch (ConnectCurrent(l)) {
      case Connect::Connected:
        l->backoff_ms = 0;
        if (!ReplaceInstance(l, true)) return;
        break;
      case Connect::Abandon:
      case Connect::Discard:
        if (!ReplaceInstance(l, false)) return;
        if (l->failed_without_client && !BackOff(l)) return;
        break;
      case Connect::Stop:
        // Wait for the cancelled connect only when the cancel was issued: otherwise nothing is
        // pending (it completed meanwhile), or nothing will ever end the wait.
        if (os::CancelPipeIo(l->current, &l->overlapped)) {
          os::GetConnectResult(l->current, &l->overlapped, true);
        }
        os::SignalEvent(l->stop_event);
        os::CloseHandle(l->current);
        l->current = os::kNoHandle;
        return;
    }
  }
}

}  // namespace

uint32_t RunPipeListener(os::Handle stop_event) {
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kServicePipeSddl);
  if (descriptor == nullptr) return os::LastError();
  OpenServiceEventLog();  // first: the trail's opening may have a problem to report
  OpenEventTrail();
  RecordEvent(EventLine("service-start")
                  .Text("version", QUOR_PRODUCT_VERSION)
                  .Number("pid", os::CurrentProcessId())
                  .Time("boot", os::BootTime()));
  ReportServiceStarted(QUOR_PRODUCT_VERSION, os::CurrentProcessId());

  Listener l{stop_event, descriptor, {}, {}};
  l.overlapped.event = os::CreateManualResetEvent();
  uint32_t event_error = os::LastError();
  bool job_created = CreateWorkerJob();
  if (!os::IsValid(l.overlapped.event) || !job_created) {
    // The error of the step that failed (the job's when both did).
    l.result = job_created ? event_error : os::LastError();
  } else {
    l.current = CreateInstance(l, true);
    if (!os::IsValid(l.current)) {
      l.result = os::LastError();
    } else {
      ReportServiceStatus(kServiceRunning, 0, 0);
      RunConnectionLoop(&l);
    }
  }

  os::CloseHandle(l.current);
  ReportServiceStatus(kServiceStopPending, 0, kListenerStopHintMs);
  StopTunnelWorker(&l.slot, kWorkerStopGraceMs, WorkerStop::ServiceStop);
  CloseWorkerJob();
  os::CloseHandle(l.overlapped.event);
  os::FreeSecurityDescriptor(descriptor);
  RecordPendingDenials();
  ReportPendingDenials();
  EventLine stopped("service-stop");
  if (l.result == os::kErrorSuccess) {
    stopped.Text("why", "requested");
  } else {
    stopped.Text("why", "failed").Number("error", l.result);
  }
  RecordEvent(stopped);
  ReportServiceStopped(l.result == os::kErrorSuccess ? "requested" : "failed", l.result);
  CloseServiceEventLog();
  CloseEventTrail();
  return l.result;
}

}  // namespace quor
