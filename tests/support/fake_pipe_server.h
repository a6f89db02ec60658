// Named pipe servers of the fake: instances the logic creates by name, clients that connect to
// them on a virtual-time schedule, and the waits and overlapped connects between the two.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "os/pipe_server.h"
#include "support/fake_os.h"

namespace quor::fake {

// One instance the logic created, as CreateNamedPipeW was asked.
struct PipeInstance {
  os::Handle handle = os::kNoHandle;
  std::u16string name;
  uint32_t open_mode = 0;
  uint32_t pipe_mode = 0;
  uint32_t max_instances = 0;
  uint32_t out_buffer = 0;
  uint32_t in_buffer = 0;
  uint32_t default_timeout = 0;
  std::u16string sddl;  // of the descriptor it was given
  PipePeer peer;        // the client's end once connected
  bool connected = false;
  bool connect_pending = false;
  bool cancelled = false;
  os::Handle pending_event = os::kNoHandle;
  uint32_t client_pid = 0;
  uint32_t client_session = 0;
  bool Closed() const { return peer.LogicEndClosed(); }
};

// Every instance created so far, in order; stays observable after the logic closed it.
const std::vector<std::shared_ptr<PipeInstance>>& PipeInstances();
// Another process already holds an instance of `name`: a first instance cannot be created.
void OccupyPipeName(const std::u16string& name);

// A client of a named pipe. Until it is connected its bytes and its close are held back.
struct PipeClient {
  uint32_t pid = 0;
  uint32_t session = 1;
  std::shared_ptr<PipeInstance> instance;  // set on connection
  bool refused = false;                    // no listening instance was free
  std::string held;
  bool close_held = false;
  void Send(const std::string& bytes);
  void SendAt(uint64_t at_ms, const std::string& bytes);
  void CloseAt(uint64_t at_ms);
  std::string Received() const;
  // The server closed its end (after a reply, or it never served this client).
  bool ServerClosed() const;
};
// Connects at `at_ms` to the oldest open, unconnected instance, completing a pending connect.
// `pid` and `session` are what the pipe reports about the client.
std::shared_ptr<PipeClient> ConnectClientAt(uint64_t at_ms, uint32_t pid, uint32_t session = 1);

// The same, now: for events that must coincide with another in one step.
std::shared_ptr<PipeClient> ConnectClient(uint32_t pid, uint32_t session = 1);

// The index WaitForMultipleObjects returned each time, in order.
const std::vector<uint32_t>& WaitResults();

}  // namespace quor::fake
