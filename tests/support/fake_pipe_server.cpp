/*
 * Stands in for the server side of named pipes in memory. Test clients and the os calls work on
 * the same PipeInstance records: a client attaches to an instance, and a connect on an instance
 * without a client goes pending until Attach or CancelPipeIo settles it and signals its event. The
 * caller then learns the outcome from GetConnectResult. Scheduled client actions go through At,
 * and the waits go through WaitUntil. The state sits in one Servers object, which the registered
 * reset replaces.
 */
#include "support/fake_pipe_server.h"

#include <algorithm>

#include "os/event.h"
#include "os/object_wait.h"
#include "support/fake_event.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// Closed instances stay in the list, so code that searches it has to test Closed() itself.
struct Servers {
  std::vector<std::shared_ptr<PipeInstance>> instances;
  std::vector<std::u16string> occupied;
  std::vector<uint32_t> wait_results;
};

Servers& S() {
  static Servers servers;
  return servers;
}
void ResetServers() {
  S() = Servers{};
}
// The comma expression makes the registration run during static initialization; the constant
// itself only holds true.
const bool registered = (RegisterReset(ResetServers), true);

// Matches open instances only: a call on a closed instance fails with kErrorInvalidHandle although
// its record is still listed.
std::shared_ptr<PipeInstance> InstanceOf(os::Handle handle) {
  for (auto& instance : S().instances) {
    if (instance->handle == handle && !instance->Closed()) return instance;
  }
  os::SetLastError(os::kErrorInvalidHandle);
  return nullptr;
}

// Takes the first open, unconnected, named instance in creation order. A pending connect is not
// required: a client may attach first, and ConnectPipeInstance then answers kErrorPipeConnected.
void Attach(const std::shared_ptr<PipeClient>& client) {
  for (auto& instance : S().instances) {
    if (instance->Closed() || instance->connected || instance->name.empty()) continue;
    instance->connected = true;
    instance->client_pid = client->pid;
    instance->client_session = client->session;
    PipeIdentity identity;
    identity.server_end = true;
    identity.client_process_id = client->pid;
    SetPipeIdentity(instance->handle, identity);
    client->instance = instance;
    // Held bytes go in before the held close, so the server gets the data ahead of the end of the
    // stream.
    instance->peer.Send(client->held);
    client->held.clear();
    if (client->close_held) instance->peer.Close();
    if (instance->connect_pending && !instance->cancelled) {
      // Cleared before the signal, so a later CancelPipeIo finds nothing pending and returns 1168.
      instance->connect_pending = false;
      os::SignalEvent(instance->pending_event);
    }
    return;
  }
  // Final for this client: it is not attached when an instance is created later.
  client->refused = true;
}

}  // namespace

const std::vector<std::shared_ptr<PipeInstance>>& PipeInstances() {
  return S().instances;
}

void OccupyPipeName(const std::u16string& name) {
  S().occupied.push_back(name);
}

void PipeClient::Send(const std::string& bytes) {
  if (instance) {
    instance->peer.Send(bytes);
  } else {
    held += bytes;
  }
}

// Whether the bytes are sent or held is decided when the action runs. The action keeps a plain
// pointer, so the client must still exist at that time.
void PipeClient::SendAt(uint64_t at_ms, const std::string& bytes) {
  PipeClient* self = this;
  At(at_ms, [self, bytes] { self->Send(bytes); });
}

void PipeClient::CloseAt(uint64_t at_ms) {
  PipeClient* self = this;
  At(at_ms, [self] {
    if (self->instance) {
      self->instance->peer.Close();
    } else {
      // Attach carries out this close after it has delivered the held bytes.
      self->close_held = true;
    }
  });
}

std::string PipeClient::Received() const {
  return instance ? instance->peer.Received() : std::string();
}

bool PipeClient::ServerClosed() const {
  return instance && instance->Closed();
}

// Returns at once with instance still null. The scheduled action shares ownership, so the
// connection happens even if the caller drops the client.
std::shared_ptr<PipeClient> ConnectClientAt(uint64_t at_ms, uint32_t pid, uint32_t session) {
  auto client = std::make_shared<PipeClient>();
  client->pid = pid;
  client->session = session;
  At(at_ms, [client] { Attach(client); });
  return client;
}

std::shared_ptr<PipeClient> ConnectClient(uint32_t pid, uint32_t session) {
  auto client = std::make_shared<PipeClient>();
  client->pid = pid;
  client->session = session;
  Attach(client);
  return client;
}

const std::vector<uint32_t>& WaitResults() {
  return S().wait_results;
}

}  // namespace quor::fake

namespace quor::os {

using fake::S;

Handle CreatePipeInstance(const PipeInstanceParams& p) {
  if (fake::ShouldFail("CreateNamedPipeW")) return kNoHandle;
  std::u16string name = p.name;
  // Only a request for the first instance checks the name. Without the flag, further instances of
  // the same name are created freely; max_instances is recorded but not enforced.
  if ((p.open_mode & kFileFlagFirstPipeInstance) != 0) {
    bool taken = std::find(S().occupied.begin(), S().occupied.end(), name) != S().occupied.end();
    // A closed instance no longer holds its name, so the server can create a first instance again.
    for (auto& other : S().instances) taken = taken || (other->name == name && !other->Closed());
    if (taken) {
      SetLastError(kErrorAccessDenied);
      return kNoHandle;
    }
  }
  auto instance = std::make_shared<fake::PipeInstance>();
  fake::FakePipe pipe = fake::MakePipe();
  instance->handle = pipe.handle;
  instance->peer = pipe.peer;
  instance->name = name;
  instance->open_mode = p.open_mode;
  instance->pipe_mode = p.pipe_mode;
  instance->max_instances = p.max_instances;
  instance->out_buffer = p.out_buffer_size;
  instance->in_buffer = p.in_buffer_size;
  instance->default_timeout = p.default_timeout_ms;
  std::string owner, dacl;
  // A dead descriptor is reported but the instance is still created. Of the three outputs only the
  // SDDL text is kept.
  if (!fake::DescriptorSecurity(p.security_descriptor, &owner, &dacl, &instance->sddl)) {
    fake::ReportProblem("CreateNamedPipeW with a descriptor that is not live");
  }
  S().instances.push_back(instance);
  return instance->handle;
}

// Returns false on every path, as an overlapped connect does: the last error tells a pending
// connect from an already attached client or a failure.
bool ConnectPipeInstance(Handle pipe, Overlapped* overlapped) {
  if (fake::ShouldFail("ConnectNamedPipe")) return false;
  auto instance = fake::InstanceOf(pipe);
  if (!instance) return false;
  if (instance->connected) {
    SetLastError(kErrorPipeConnected);
    return false;
  }
  if (!fake::LookupAs<fake::Event>(overlapped->event)) {
    fake::ReportProblem("ConnectNamedPipe without an event in its overlapped record");
  }
  auto event = fake::LookupAs<fake::Event>(overlapped->event);
  // An event still signalled from earlier would end the next wait before a client has come.
  if (event && event->signalled) {
    fake::ReportProblem("ConnectNamedPipe with an event that was not reset");
  }
  instance->connect_pending = true;
  // Forgets an earlier cancel, so the instance can be connected again after CancelPipeIo.
  instance->cancelled = false;
  instance->pending_event = overlapped->event;
  SetLastError(kErrorIoPending);
  return false;
}

bool GetConnectResult(Handle pipe, Overlapped* /*overlapped*/, bool wait) {
  if (fake::ShouldFail("GetOverlappedResult")) return false;
  auto instance = fake::InstanceOf(pipe);
  if (!instance) return false;
  if (wait) {
    fake::WaitUntil([&] { return instance->connected || instance->cancelled; }, fake::kForever);
  }
  // Tested before connected, so a cancelled connect reports the abort even if a client attached
  // afterwards.
  if (instance->cancelled) {
    SetLastError(kErrorOperationAborted);
    return false;
  }
  if (instance->connected) return true;
  SetLastError(kErrorIoIncomplete);
  return false;
}

bool CancelPipeIo(Handle pipe, Overlapped* /*overlapped*/) {
  if (fake::ShouldFail("CancelIoEx")) return false;
  auto instance = fake::InstanceOf(pipe);
  if (!instance) return false;
  if (!instance->connect_pending) {
    SetLastError(1168);  // ERROR_NOT_FOUND: nothing pending
    return false;
  }
  instance->connect_pending = false;
  instance->cancelled = true;
  // Wakes a wait on the event just as a client would; GetConnectResult then tells the two apart.
  SignalEvent(instance->pending_event);
  return true;
}

bool GetPipeClientSessionId(Handle pipe, uint32_t* session) {
  *session = 0;
  if (fake::ShouldFail("GetNamedPipeClientSessionId")) return false;
  auto instance = fake::InstanceOf(pipe);
  if (!instance || !instance->connected) return false;
  *session = instance->client_session;
  return true;
}

bool ResetManualEvent(Handle event) {
  if (fake::ShouldFail("ResetEvent")) return false;
  auto e = fake::LookupAs<fake::Event>(event);
  if (!e) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  e->signalled = false;
  return true;
}

uint32_t WaitForAnyObject(const Handle* handles, uint32_t count, uint32_t timeout_ms) {
  if (fake::ShouldFail("WaitForMultipleObjects")) {
    S().wait_results.push_back(kWaitFailed);
    return kWaitFailed;
  }
  // The objects are looked up once and held here, so they outlive a handle closed by an action
  // that runs during the wait.
  std::vector<std::shared_ptr<fake::Object>> objects;
  for (uint32_t i = 0; i < count; ++i) {
    auto object = fake::Lookup(handles[i]);
    if (!object) {
      SetLastError(kErrorInvalidHandle);
      S().wait_results.push_back(kWaitFailed);
      return kWaitFailed;
    }
    objects.push_back(object);
  }
  // The lowest index wins, and count means none: with objects 1 and 2 of three signalled, the
  // result is kWaitObject0 + 1.
  auto first_signalled = [&]() -> uint32_t {
    for (uint32_t i = 0; i < count; ++i) {
      if (objects[i]->Signalled()) return i;
    }
    return count;
  };
  // The timeout is relative and the deadline absolute: at time 1000 a timeout of 250 gives 1250.
  // kInfinite is mapped, not added.
  uint64_t deadline = timeout_ms == kInfinite ? fake::kForever : fake::Now() + timeout_ms;
  fake::WaitUntil([&] { return first_signalled() < count; }, deadline);
  uint32_t index = first_signalled();
  uint32_t result = index < count ? kWaitObject0 + index : kWaitTimeout;
  S().wait_results.push_back(result);
  return result;
}

}  // namespace quor::os
