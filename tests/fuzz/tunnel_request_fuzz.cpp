// A tunnel request as a client writes it after the version 1 handshake, through the tunnel run
// over the fake OS, judged against an independent reading of the request's layout and limits:
// the status byte and exit code, the core started with exactly the configuration or not at
// all, and nothing left open, allocated, unwiped or staged. The configuration policy itself is
// the worker's own (it has a target of its own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "policy/tunnel_config.h"
#include "support/fake_core.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_os.h"
#include "support/fake_process.h"
#include "support/fake_staged_files.h"
#include "support/fake_threads.h"
#include "tunnel/stop_flag.h"
#include "tunnel/tunnel_worker.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

constexpr uint32_t kClientPid = 4242;
constexpr uint32_t kWorkerPid = 1000;
constexpr char kArgument[] = "4242:0123456789abcdef0123456789abcdef";
// The client ends an accepted run soon after its start; until then it stays.
constexpr uint64_t kClientExitMs = 300;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

struct Verdict {
  char status = 0;         // the byte the run must end with ('R' for a run); 0: skip the input
  bool cut_short = false;  // the input ends before the request does
};

Verdict Expected(const uint8_t* data, std::size_t size) {
  if (size < 14) return {'E', true};
  if (std::memcmp(data, "QUOR-WORKER/1\n", 14) != 0) return {'E', false};
  if (size < 26) return {'E', true};
  uint64_t l = Be32(data + 14);
  uint64_t g = Be32(data + 18);
  uint64_t s = Be32(data + 22);
  if (l == 0 || l > 67108864 || g > 536870912 || s > 536870912) return {'E', false};
  // A configuration longer than an input can carry is one more short read, at the cost of an
  // allocation and a wipe of up to 64 MiB.
  if (l > (1u << 20)) return {};
  if (size < 26 + l) return {'E', true};
  const char* config = reinterpret_cast<const char*>(data) + 26;
  if (std::memchr(config, 0, l) != nullptr) return {'E', false};
  if (!quor::CheckTunnelConfig(config, l)) return {'C', false};
  if (size < 26 + l + g + s) return {'E', true};
  return {size == 26 + l + g + s ? 'R' : 'E', false};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quor;
  const Verdict expected = Expected(data, size);
  if (expected.status == 0) return 0;

  fake::Reset();
  ClearStopRequestForTesting();
  fake::AddInstalledLayout();
  const std::u16string resources = fake::kResourcesFolder;
  fake::SetFileContent(resources + u"\\geoip.dat", "installed geoip");
  fake::SetFileContent(resources + u"\\geosite.dat", "installed geosite");
  fake::SetCurrentProcess(kWorkerPid, 1);
  fake::FakeCore& core = fake::InstallFakeCore();
  fake::FakePipe pipe = fake::MakePipe();
  fake::SetPipeIdentity(pipe.handle, {false, kWorkerPid, kClientPid, 1});
  fake::OfferPipe(u"\\\\.\\pipe\\quor-tun-0123456789abcdef0123456789abcdef", pipe.handle);
  auto client = fake::AddProcessById(fake::kClientImage, kClientPid, 1);
  fake::At(kClientExitMs, [client] { client->exited = true; });
  pipe.peer.Send(std::string(reinterpret_cast<const char*>(data), size));
  // A request cut short ends with the client closing its end (waiting for the 55000 ms
  // deadline instead costs real time at every 10 ms poll): the run fails and no byte reaches
  // a client that is gone.
  if (expected.cut_short) pipe.peer.Close();

  int code = -1;
  try {
    code = RunTunnelWorker(kArgument, 1);
  } catch (const fake::ProcessTerminated&) {
    Require(false);  // the watchdog never has to end a run that stops as asked
  }
  if (fake::Lookup(pipe.handle)) os::CloseHandle(pipe.handle);  // left to the process's end

  Require(pipe.peer.Received() == (expected.cut_short ? "" : std::string(1, expected.status)));
  Require(code == (expected.status == 'R' ? 0 : 65));
  if (expected.status == 'R') {
    uint32_t l = Be32(data + 14);
    Require(core.configurations.size() == 1);
    Require(core.configurations[0] == std::string(reinterpret_cast<const char*>(data) + 26, l));
    Require(core.calls.back() == "XrayStop");
  } else {
    Require(core.configurations.empty());
  }
  Require(fake::OpenHandleCount() == 0);
  Require(fake::LiveAllocationCount() == 0);
  Require(fake::Problems().empty());
  Require(core.strings_outstanding == 0);
  Require(fake::Node(resources + u"\\.quor-geo-0123456789abcdef0123456789abcdef") == nullptr);
  if (size >= 18) {
    uint64_t l = Be32(data + 14);
    for (const fake::FreedBlock& block : fake::FreedBlocks()) {
      if (block.size == l + 1) Require(block.zeroed);
    }
  }
  return 0;
}
