// A tunnel worker's world in the fake: the installed layout with its geo files, a client in
// the product folder, the fake core, and builders for both handshakes and the request.
#pragma once

#include <memory>
#include <string>

#include "common/big_endian.h"
#include "os/event.h"
#include "support/fake_core.h"
#include "support/fake_environment.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_process.h"
#include "support/fake_staged_files.h"
#include "support/fake_test.h"
#include "support/fake_threads.h"
#include "tunnel/stop_flag.h"
#include "tunnel/tunnel_worker.h"

namespace quor::tunnel_test {

inline constexpr char kHex[] = "0123456789abcdef0123456789abcdef";
inline constexpr uint32_t kClientPid = 4242;
inline constexpr uint32_t kWorkerPid = 1000;
inline const std::string kAcceptedConfig =
    R"({"inbounds":[{"protocol":"tun","settings":{"name":"tun_quor"}}]})";
inline const std::u16string kResources = fake::kResourcesFolder;
inline const std::u16string kClientPipeName =
    u"\\\\.\\pipe\\quor-tun-0123456789abcdef0123456789abcdef";
inline const std::u16string kStaging =
    kResources + u"\\.quor-geo-" + u"0123456789abcdef0123456789abcdef";

inline std::string Sizes(uint32_t l, uint32_t g, uint32_t s) {
  uint8_t bytes[12];
  WriteBigEndian32(l, bytes);
  WriteBigEndian32(g, bytes + 4);
  WriteBigEndian32(s, bytes + 8);
  return std::string(reinterpret_cast<char*>(bytes), 12);
}

inline std::string Request(const std::string& config, const std::string& geoip = "",
                           const std::string& geosite = "") {
  return "QUOR-WORKER/1\n" +
         Sizes(static_cast<uint32_t>(config.size()), static_cast<uint32_t>(geoip.size()),
               static_cast<uint32_t>(geosite.size())) +
         config + geoip + geosite;
}

// A client of either handshake: the pipe's far end, the client process, and for version 2
// the handles the service handed down.
struct Client {
  fake::FakePipe pipe;
  std::shared_ptr<fake::Process> process;
  os::Handle process_handle = os::kNoHandle;  // version 2
  os::Handle cancel = os::kNoHandle;          // version 2
  std::string argument;
  int version = 1;

  void Exit() { process->exited = true; }
  void ExitAt(uint64_t at_ms) {
    auto p = process;
    fake::At(at_ms, [p] { p->exited = true; });
  }
};

class TunnelTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    BuildWorld();
  }
  // The installed layout, the geo files, the worker's process and the core, on a fresh world.
  void BuildWorld() {
    leftovers_.clear();
    ClearStopRequestForTesting();
    fake::AddInstalledLayout();
    fake::SetFileContent(kResources + u"\\geoip.dat", "installed geoip");
    fake::SetFileContent(kResources + u"\\geosite.dat", "installed geosite");
    fake::SetCurrentProcess(kWorkerPid, 1);
    core_ = &fake::InstallFakeCore();
  }
  void TearDown() override {
    // A pipe offered and never opened is still the test's.
    os::Handle unopened = fake::TakeBackOfferedPipe(kClientPipeName);
    if (os::IsValid(unopened)) os::CloseHandle(unopened);
    // Inherited handles that a hand-off refused before taking them stay open until the process
    // ends; only tests that expect that close them here, so any other leftover is a leak.
    if (handoff_handles_stay_open_) {
      for (os::Handle h : leftovers_) {
        if (fake::Lookup(h)) os::CloseHandle(h);
      }
    }
    leftovers_.clear();
    handoff_handles_stay_open_ = false;
    FakeOsTest::TearDown();
  }

  fake::FakeCore& Core() { return *core_; }

  Client V1Client() {
    Client c;
    c.version = 1;
    c.pipe = fake::MakePipe();
    fake::SetPipeIdentity(c.pipe.handle, {false, kWorkerPid, kClientPid, 1});
    fake::OfferPipe(kClientPipeName, c.pipe.handle);
    c.process = fake::AddProcessById(fake::kClientImage, kClientPid, 1);
    c.argument = std::to_string(kClientPid) + ":" + kHex;
    return c;
  }

  Client V2Client() {
    Client c;
    c.version = 2;
    c.pipe = fake::MakePipe();
    fake::SetPipeIdentity(c.pipe.handle, {true, kClientPid, 0, 1});
    fake::FakeProcess p = fake::MakeProcess(fake::kClientImage, kClientPid);
    c.process = p.process;
    c.process_handle = p.handle;
    c.cancel = os::CreateManualResetEvent();
    c.argument = std::to_string(Value(c.pipe.handle)) + ":" + std::to_string(Value(p.handle)) +
                 ":" + std::to_string(Value(c.cancel));
    leftovers_.insert(leftovers_.end(), {c.pipe.handle, c.process_handle, c.cancel});
    return c;
  }

  static std::uintptr_t Value(os::Handle h) { return static_cast<std::uintptr_t>(h); }

  int Run(const Client& c) { return RunTunnelWorker(c.argument.c_str(), c.version); }

  // The run's exit code, or the code the process was terminated with.
  int RunToEnd(const Client& c) {
    try {
      return Run(c);
    } catch (const fake::ProcessTerminated& ended) {
      fake::ReclaimTerminatedProcess();
      return static_cast<int>(ended.exit_code);
    }
  }

  fake::FakeCore* core_ = nullptr;
  std::vector<os::Handle> leftovers_;
  bool handoff_handles_stay_open_ = false;
};

}  // namespace quor::tunnel_test
