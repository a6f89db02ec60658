// The bytes a client writes after the version 1 handshake, through the whole tunnel run over the
// fake OS, judged against an independent reading of the request: the header parser agrees, the
// status byte and exit code are the ones the reading names, the core starts only with exactly
// the configuration, the staged files hold exactly the payloads, and nothing is left behind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "policy/tunnel_config.h"
#include "support/fake_core.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_os.h"
#include "support/fake_process.h"
#include "support/fake_staged_files.h"
#include "tunnel/stop_flag.h"
#include "tunnel/tunnel_request.h"
#include "tunnel/tunnel_worker.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

constexpr uint32_t kClientPid = 4242;
constexpr uint32_t kWorkerPid = 1000;
constexpr char kHex[] = "0123456789abcdef0123456789abcdef";
// The client goes away this long after it wrote everything it had.
constexpr uint64_t kClientExitMs = 1000;

uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

enum class Verdict {
  Incomplete,  // the client ends before the request does: no byte
  Error,       // 'E'
  Refused,     // 'C'
  Run,         // 'R', then a clean stop
};

struct Reading {
  Verdict verdict = Verdict::Incomplete;
  bool header_valid = false;
  uint32_t l = 0, g = 0, s = 0;
};

Reading Read(const uint8_t* data, std::size_t size) {
  Reading r;
  if (size >= 26) {
    r.l = BigEndian32(data + 14);
    r.g = BigEndian32(data + 18);
    r.s = BigEndian32(data + 22);
    r.header_valid = r.l >= 1 && r.l <= 0x4000000 && r.g <= 0x20000000 && r.s <= 0x20000000;
  }
  if (size < 14) return r;
  if (std::memcmp(data, "QUOR-WORKER/1\n", 14) != 0) {
    r.verdict = Verdict::Error;
    return r;
  }
  if (size < 26) return r;
  if (!r.header_valid) {
    r.verdict = Verdict::Error;
    return r;
  }
  if (size - 26 < r.l) return r;
  if (std::memchr(data + 26, 0, r.l) != nullptr) {
    r.verdict = Verdict::Error;
    return r;
  }
  if (!quor::CheckTunnelConfig(reinterpret_cast<const char*>(data) + 26, r.l)) {
    r.verdict = Verdict::Refused;
    return r;
  }
  uint64_t whole = 26ull + r.l + r.g + r.s;
  if (size < whole) return r;
  r.verdict = size == whole ? Verdict::Run : Verdict::Error;  // nothing may follow
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quor;
  Reading reading = Read(data, size);
  // A configuration length far past what the input carries costs an allocation and a wipe of
  // up to 64 MiB for one more short request: the unit tests cover the limit itself.
  if (reading.verdict == Verdict::Incomplete && reading.header_valid && reading.l > (1u << 20) &&
      size - 26 < reading.l) {
    return 0;
  }

  if (size >= 26) {
    TunnelRequestSizes sizes;
    Require(IsTunnelRequestMagic(data) == (std::memcmp(data, "QUOR-WORKER/1\n", 14) == 0));
    bool parsed = ParseTunnelRequestHeader(data + 14, &sizes);
    Require(parsed == reading.header_valid);
    if (parsed) {
      Require(sizes.configuration == reading.l && sizes.geoip == reading.g &&
              sizes.geosite == reading.s);
    }
  }

  fake::Reset();
  ClearStopRequestForTesting();
  fake::AddInstalledLayout();
  const std::u16string resources = fake::kResourcesFolder;
  const std::u16string staging = resources + u"\\.quor-geo-" + u"0123456789abcdef0123456789abcdef";
  fake::SetFileContent(resources + u"\\geoip.dat", "installed geoip");
  fake::SetFileContent(resources + u"\\geosite.dat", "installed geosite");
  fake::SetCurrentProcess(kWorkerPid, 1);
  fake::FakeCore& core = fake::InstallFakeCore();

  fake::FakePipe pipe = fake::MakePipe();
  fake::SetPipeIdentity(pipe.handle, {false, kWorkerPid, kClientPid, 1});
  fake::OfferPipe(u"\\\\.\\pipe\\quor-tun-0123456789abcdef0123456789abcdef", pipe.handle);
  auto client = fake::AddProcessById(fake::kClientImage, kClientPid, 1);
  pipe.peer.Send(std::string(reinterpret_cast<const char*>(data), size));
  fake::At(kClientExitMs, [client] { client->exited = true; });

  // What the staging folder holds while the core runs.
  std::optional<std::string> staged_geoip, staged_geosite;
  fake::At(kClientExitMs / 2, [&] {
    staged_geoip = fake::FileContent(staging + u"\\geoip.dat");
    staged_geosite = fake::FileContent(staging + u"\\geosite.dat");
  });

  std::string argument = std::to_string(kClientPid) + ":" + kHex;
  int code = RunTunnelWorker(argument.c_str(), 1);
  std::string reply = pipe.peer.Received();

  switch (reading.verdict) {
    case Verdict::Incomplete:
      Require(code == 65 && reply.empty());
      break;
    case Verdict::Error:
      Require(code == 65 && reply == "E");
      break;
    case Verdict::Refused:
      Require(code == 65 && reply == "C");
      break;
    case Verdict::Run: {
      Require(code == 0 && reply == "R");
      Require(core.configurations.size() == 1);
      Require(core.configurations[0] ==
              std::string(reinterpret_cast<const char*>(data) + 26, reading.l));
      const char* geoip = reinterpret_cast<const char*>(data) + 26 + reading.l;
      const char* geosite = geoip + reading.g;
      if (reading.g == 0 && reading.s == 0) {
        Require(!staged_geoip && !staged_geosite);
      } else {
        Require(staged_geoip ==
                (reading.g ? std::string(geoip, reading.g) : std::string("installed geoip")));
        Require(staged_geosite ==
                (reading.s ? std::string(geosite, reading.s) : std::string("installed geosite")));
      }
      break;
    }
  }
  if (reading.verdict != Verdict::Run) Require(core.calls.empty());
  Require(fake::Node(staging) == nullptr);
  Require(fake::OpenHandleCount() == 0);
  Require(fake::LiveAllocationCount() == 0);
  Require(fake::Problems().empty());
  Require(core.strings_outstanding == 0);
  for (const fake::FreedBlock& block : fake::FreedBlocks()) {
    if (block.size == std::size_t{reading.l} + 1) Require(block.zeroed);
  }
  return 0;
}
