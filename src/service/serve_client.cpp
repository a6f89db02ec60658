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
#include "service/firewall_request.h"
#include "trust/client_identity.h"

namespace quor {
namespace {

struct AdmittedClient {
  UniqueHandle process;
  uint32_t pid = 0;
};

// The pipe's client is a live process of a user session (the same session the pipe reports)
// whose image is the installed, trusted client application.
bool AdmitClient(os::Handle pipe, AdmittedClient* client) {
  uint32_t pid = 0;
  uint32_t pipe_session = 0;
  if (!os::QueryPipeClientProcessId(pipe, &pid) ||
      !os::GetPipeClientSessionId(pipe, &pipe_session) || pipe_session == 0) {
    return false;
  }
  UniqueHandle process(os::OpenProcessToWatch(pid));
  if (!process) return false;
  uint32_t process_session = 0;
  if (!os::SessionIdOfProcess(pid, &process_session) || process_session != pipe_session) {
    return false;
  }
  // Scratch record: the client check writes the resources folder into it.
  WorkerSession scratch;
  if (!VerifyClientProcess(&scratch, process.get())) return false;
  client->process = std::move(process);
  client->pid = pid;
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
    StopTunnelWorker(slot, kWorkerStopGraceMs);
  }
  if (StopRequested(stop_event)) return TunnelOutcome::Stopping;
  if (!SpawnTunnelWorker(pipe, client->process.get(), client->pid, slot)) {
    return TunnelOutcome::SpawnFailed;
  }
  client->process.Release();  // the slot owns it now
  return TunnelOutcome::HandedOff;
}

}  // namespace

ConnectionRoute RouteConnection(os::Handle pipe) {
  uint64_t start = os::TickCount64();
  for (;;) {
    uint8_t head[kFirewallRequestMagicSize];
    uint32_t copied = 0;
    if (!os::PeekPipeBytes(pipe, head, sizeof head, &copied)) return ConnectionRoute::Tunnel;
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
  if (AdmitClient(instance.get(), &client)) {
    if (RouteConnection(instance.get()) == ConnectionRoute::Firewall) {
      HandleFirewallRequest(instance.get(), client.process.get());
      return;
    }
    TunnelOutcome outcome = BrokerTunnel(instance.get(), &client, slot, stop_event);
    if (outcome == TunnelOutcome::HandedOff) return;  // the worker answers from here on
    if (outcome == TunnelOutcome::Stopping) return;   // closed without a byte: no verdict given
    reply = outcome == TunnelOutcome::Busy ? kStatusBusy : kStatusBrokerError;
  }
  client.process.Reset();
  // One byte, then the instance is closed without a flush or a disconnect. A failed write
  // (no event, a client already gone) loses only the byte.
  WriteAll(instance.get(), &reply, 1);
}

}  // namespace quor
