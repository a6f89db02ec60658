#include "service/serve_client.h"

#include <cstring>
#include <utility>

#include "common/pipe_io.h"
#include "common/unique_handle.h"
#include "common/worker_session.h"
#include "os/clock.h"
#include "os/object_wait.h"
#include "os/pipe_peer.h"
#include "os/pipe_server.h"
#include "os/process_ids.h"
#include "protocol/status_bytes.h"
#include "service/event_log.h"
#include "service/event_trail.h"
#include "service/firewall_request.h"
#include "trust/client_identity.h"

namespace quor {
namespace {

struct AdmittedClient {
  UniqueHandle process;
  uint32_t pid = 0;
  uint32_t session = 0;
  WidePath image;       // empty until it was read
  std::string refusal;  // why it was not admitted
};

bool Refuse(AdmittedClient* client, const char* why) {
  client->refusal = why;
  return false;
}

// The pipe's client is a live process of a user session (the same session the pipe reports)
// whose image is the installed, trusted client application.
bool AdmitClient(os::Handle pipe, AdmittedClient* client) {
  uint32_t pid = 0;
  uint32_t pipe_session = 0;
  if (!os::QueryPipeClientProcessId(pipe, &pid)) return Refuse(client, "client pid unreadable");
  client->pid = pid;
  if (!os::GetPipeClientSessionId(pipe, &pipe_session)) {
    return Refuse(client, "client session unreadable");
  }
  client->session = pipe_session;
  if (pipe_session == 0) return Refuse(client, "session 0 is no user session");
  UniqueHandle process(os::OpenProcessToWatch(pid));
  if (!process) return Refuse(client, "the process cannot be opened");
  uint32_t process_session = 0;
  if (!os::SessionIdOfProcess(pid, &process_session) || process_session != pipe_session) {
    return Refuse(client, "the process is not in the pipe's session");
  }
  // Scratch record: the client check writes the resources folder into it.
  WorkerSession scratch;
  if (!VerifyClientProcess(&scratch, process.get(), &client->image, &client->refusal)) {
    return false;
  }
  client->process = std::move(process);
  return true;
}

bool ProcessEnded(os::Handle process) {
  return os::PollObject(process) != os::kWaitTimeout;
}

enum class TunnelOutcome { HandedOff, Busy, SpawnFailed, Stopping };

// A stop may come while a client is served (the routing window, a replaced worker's grace):
// the service then starts no worker. A wait that fails counts as a stop.
bool StopRequested(os::Handle stop_event) {
  return os::PollObject(stop_event) != os::kWaitTimeout;
}

// One "client" event per connection: who it was and what it got.
void RecordClient(const AdmittedClient& client, const char* verdict) {
  EventLine line("client");
  line.Number("pid", client.pid).Number("session", client.session);
  if (!client.image.empty()) line.Wide("image", client.image.c_str());
  line.Text("verdict", verdict);
  if (!client.refusal.empty()) line.Text("reason", client.refusal);
  if (std::string_view(verdict) == "denied") {
    RecordDeniedClient(line, std::u16string_view(client.image.c_str(), client.image.size()),
                       client.refusal);
    ReportClientDenied(client.pid, client.session, client.image.c_str(), client.refusal);
  } else {
    RecordClientEvent(line);
  }
}

// The tunnel path's slot rules: at most one worker, a live owner keeps it.
TunnelOutcome BrokerTunnel(os::Handle pipe, AdmittedClient* client, WorkerSlot* slot,
                           os::Handle stop_event) {
  if (os::IsValid(slot->workerProcess) && ProcessEnded(slot->workerProcess)) {
    StopTunnelWorker(slot, 0);
  }
  bool owner_alive = os::IsValid(slot->clientProcess) && !ProcessEnded(slot->clientProcess);
  if (os::IsValid(slot->workerProcess)) {
    if (slot->ownerPid != client->pid && owner_alive) return TunnelOutcome::Busy;
    // The listener's shutdown stops the recorded worker with the same grace.
    if (StopRequested(stop_event)) return TunnelOutcome::Stopping;
    RecordClient(*client, "admitted");
    StopTunnelWorker(slot, kWorkerStopGraceMs,
                     owner_alive ? WorkerStop::SameClient : WorkerStop::OwnerGone, client->pid);
  } else {
    RecordClient(*client, "admitted");
  }
  if (StopRequested(stop_event)) return TunnelOutcome::Stopping;
  if (!SpawnTunnelWorker(pipe, client->process.get(), client->pid, slot)) {
    RecordEvent(EventLine("worker-start-failed")
                    .Number("client_pid", client->pid)
                    .Number("error", os::LastError()));
    return TunnelOutcome::SpawnFailed;
  }
  client->process.Release();  // the slot owns it now
  return TunnelOutcome::HandedOff;
}

}  // namespace

ConnectionRoute RouteConnection(os::Handle pipe) {
  uint64_t start = os::TickCount64();
  bool seen = false;  // a byte was there at some peek
  for (;;) {
    uint8_t head[kFirewallRequestMagicSize];
    uint32_t copied = 0;
    if (!os::PeekPipeBytes(pipe, head, sizeof head, &copied)) {
      // Nothing is ever read here: a byte that arrived would still be waiting, so a pipe
      // broken with nothing waiting never carried one.
      bool gone = os::LastError() == os::kErrorBrokenPipe;
      return gone && !seen ? ConnectionRoute::Closed : ConnectionRoute::Tunnel;
    }
    if (copied > 0) seen = true;
    if (copied > sizeof head || std::memcmp(head, kFirewallRequestMagic, copied) != 0) {
      return ConnectionRoute::Tunnel;
    }
    if (copied == sizeof head) return ConnectionRoute::Firewall;
    if (os::TickCount64() - start >= kRoutingWindowMs) return ConnectionRoute::Tunnel;
    os::Sleep(kRoutingPollMs);
  }
}

void ServeClient(os::Handle pipe, WorkerSlot* slot, os::Handle stop_event) {
  UniqueHandle instance(pipe);
  uint8_t reply = kStatusDenied;
  AdmittedClient client;
  if (!AdmitClient(instance.get(), &client)) {
    RecordClient(client, "denied");
  } else {
    ConnectionRoute route = RouteConnection(instance.get());
    if (route == ConnectionRoute::Firewall) {
      RecordClient(client, "firewall");
      HandleFirewallRequest(instance.get(), client.process.get(), client.pid);
      return;
    }
    if (route == ConnectionRoute::Closed) {
      // No worker, no byte: the slot and the client's running tunnel stay as they are.
      RecordClient(client, "closed");
      return;
    }
    TunnelOutcome outcome = BrokerTunnel(instance.get(), &client, slot, stop_event);
    if (outcome == TunnelOutcome::HandedOff) return;  // the worker answers from here on
    if (outcome == TunnelOutcome::Stopping) return;   // closed without a byte: no verdict given
    if (outcome == TunnelOutcome::Busy) RecordClient(client, "busy");
    reply = outcome == TunnelOutcome::Busy ? kStatusBusy : kStatusBrokerError;
  }
  client.process.Reset();
  // One byte, then the instance is closed without a flush or a disconnect. A failed write
  // (no event, a client already gone) loses only the byte.
  WriteAll(instance.get(), &reply, 1);
}

}  // namespace quor
