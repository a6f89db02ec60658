// Standard input of "--worker-v1" through the standalone run over the fake OS, judged against an
// independent reading of the frame: the same verdict and message, the core started with exactly
// the configuration or not at all, and nothing left allocated or unwiped.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/standalone.h"
#include "support/fake_core.h"
#include "support/fake_os.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

enum class Verdict { Start, Invalid, Limit, Incomplete };

Verdict Judge(const uint8_t* data, std::size_t size, uint32_t* length) {
  static const char kMagic[] = "QUOR-WORKER/1\n";
  if (size < 18 || std::memcmp(data, kMagic, 14) != 0) return Verdict::Invalid;
  *length = (uint32_t{data[14]} << 24) | (uint32_t{data[15]} << 16) | (uint32_t{data[16]} << 8) |
            uint32_t{data[17]};
  if (*length == 0 || *length > 67108864) return Verdict::Limit;
  if (size - 18 != *length || std::memchr(data + 18, 0, *length) != nullptr) {
    return Verdict::Incomplete;
  }
  return Verdict::Start;
}

const char* MessageFor(Verdict verdict) {
  switch (verdict) {
    case Verdict::Invalid:
      return "Invalid worker frame\n";
    case Verdict::Limit:
      return "Worker frame exceeds limit\n";
    case Verdict::Incomplete:
      return "Incomplete or trailing worker input\n";
    case Verdict::Start:
      break;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quor;
  uint32_t length = 0;
  Verdict verdict = Judge(data, size, &length);
  // A declared length far beyond what an input can carry is one more short configuration, but
  // costs an allocation and a wipe of up to 64 MiB: the unit tests cover the limit itself.
  if (verdict == Verdict::Incomplete && length > (1u << 20)) return 0;

  fake::Reset();
  g_standalone_stop_flag = 0;
  fake::FakeCore& core = fake::InstallFakeCore();
  core.running_polls = 0;  // the core ends at its first poll: no signal needed
  fake::SetStdin(std::string(reinterpret_cast<const char*>(data), size));

  int code = RunStandaloneCore();

  Require(fake::StderrText() == MessageFor(verdict));
  Require(fake::StdoutText().empty());
  if (verdict == Verdict::Start) {
    Require(code == 70);  // ended by itself
    Require(core.configurations.size() == 1);
    Require(core.configurations[0] ==
            std::string(reinterpret_cast<const char*>(data) + 18, length));
  } else {
    Require(code == 65);
    Require(core.calls.empty());
  }
  Require(fake::OpenHandleCount() == 0);
  Require(fake::LiveAllocationCount() == 0);
  Require(fake::Problems().empty());
  Require(core.strings_outstanding == 0);
  for (const fake::FreedBlock& block : fake::FreedBlocks()) {
    if (block.size == std::size_t{length} + 1) Require(block.zeroed);
  }
  return 0;
}
