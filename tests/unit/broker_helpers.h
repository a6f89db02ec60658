// Shared by the service's broker, client and listener tests: the installed client, connected
// service pipe instances, and tunnel workers that answer their cancel event.
#pragma once

#include <memory>
#include <string>

#include "os/pipe_server.h"
#include "os/security.h"
#include "service/pipe_listener.h"
#include "support/fake_child_process.h"
#include "support/fake_event.h"
#include "support/fake_files.h"
#include "support/fake_pipe_server.h"
#include "support/fake_worker_job.h"

namespace quor::test {

inline constexpr uint32_t kClientPid = 4242;
inline const std::string kTunnelRequestStart = "QUOR-WORKER/1\n\x00\x00\x00\x02{}";
inline const std::string kFirewallMagic = "QUOR-FIREWALL/1\n";

inline std::string FirewallRequest(const std::string& text) {
  std::string request = kFirewallMagic;
  request.push_back(static_cast<char>(text.size() >> 8));
  request.push_back(static_cast<char>(text.size() & 0xFF));
  return request + text;
}

// An instance of the service pipe as the listener creates it, with a client connected now.
struct Connection {
  os::Handle pipe = os::kNoHandle;
  std::shared_ptr<fake::PipeClient> client;
};

inline Connection ConnectedInstance(uint32_t pid = kClientPid, uint32_t session = 1) {
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kServicePipeSddl);
  os::PipeInstanceParams params{kServicePipeName, 0x40000003, 8, 255, 65536, 65536, 0, descriptor};
  Connection c;
  c.pipe = os::CreatePipeInstance(params);
  os::FreeSecurityDescriptor(descriptor);
  c.client = fake::ConnectClientAt(fake::Now(), pid, session);
  fake::AdvanceTo(fake::Now());
  return c;
}

// The cancel event's handle value: the last number of the worker's command line.
inline os::Handle CancelEventOf(const std::u16string& command_line) {
  std::size_t colon = command_line.rfind(u':');
  uint64_t value = 0;
  for (std::size_t i = colon + 1; i < command_line.size(); ++i) {
    value = value * 10 + static_cast<uint64_t>(command_line[i] - u'0');
  }
  return static_cast<os::Handle>(value);
}

inline void WatchCancel(std::shared_ptr<fake::Process> process, os::Handle cancel,
                        uint64_t stop_takes_ms) {
  fake::At(fake::Now() + 10, [=] {
    auto event = fake::LookupAs<fake::Event>(cancel);
    if (process->exited || !event) return;  // ended, or the service let go of it
    if (!event->signalled) return WatchCancel(process, cancel, stop_takes_ms);
    fake::At(fake::Now() + stop_takes_ms, [process] { fake::EndProcess(process, 0); });
  });
}

inline constexpr uint64_t kIgnoresCancel = fake::kForever;

// Every tunnel worker started from now on runs until its cancel event is set and then ends
// `stop_takes_ms` later; kIgnoresCancel: it runs until it is ended from outside.
inline void WorkersStopOnCancel(uint64_t stop_takes_ms) {
  fake::SetChildBehaviour([stop_takes_ms](const fake::ChildLaunch& launch) {
    std::u16string line = launch.command_line;
    return fake::ChildScript{
        fake::Do([line, stop_takes_ms] {
          if (stop_takes_ms == kIgnoresCancel) return;
          for (auto& child : fake::Children()) {
            if (child->launch.command_line == line && !child->process->exited) {
              WatchCancel(child->process, CancelEventOf(line), stop_takes_ms);
            }
          }
        }),
        fake::Pause(fake::kForever)};
  });
}

// A worker that ends by itself `after_ms` after it starts.
inline void WorkersExitAfter(uint64_t after_ms, uint32_t exit_code = 0) {
  fake::SetChildBehaviour([after_ms, exit_code](const fake::ChildLaunch&) {
    return fake::ChildScript{fake::Pause(after_ms), fake::Exit(exit_code)};
  });
}

}  // namespace quor::test
