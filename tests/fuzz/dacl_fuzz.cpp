// The DACL walk over arbitrary bytes: the first byte picks the trust mode and which SIDs the
// stand-in judge trusts, the rest is the ACL. Beyond the sanitizers, it checks that the verdict
// and the finding agree and that every SID handed out lies inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "trust/dacl.h"
#include "trust/sid.h"

namespace {

struct Bounds {
  const uint8_t* begin;
  const uint8_t* end;
  uint8_t policy;
};

bool Inside(const Bounds& bounds, quor::SidBytes sid) {
  return sid.data >= bounds.begin && quor::IsValidSid(sid) &&
         quor::SidLength(sid) <= static_cast<std::size_t>(bounds.end - sid.data);
}

// Trusts a SID by the parity of its last byte, or everything, or nothing.
bool Judge(quor::SidBytes sid, void* context) {
  auto* bounds = static_cast<Bounds*>(context);
  if (!Inside(*bounds, sid)) std::abort();
  switch (bounds->policy % 3) {
    case 0:
      return true;
    case 1:
      return false;
    default:
      return (sid.data[quor::SidLength(sid) - 1] & 1) == 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const quor::TrustMode modes[] = {quor::TrustMode::Object, quor::TrustMode::Ancestor,
                                   quor::TrustMode::DriveRoot};
  quor::TrustMode mode = modes[data[0] % 3];
  Bounds bounds{data + 1, data + size, static_cast<uint8_t>(data[0] / 3)};
  quor::DaclFinding finding;
  bool trusted =
      quor::DaclAllowsChangeOnlyToTrusted(data + 1, size - 1, mode, Judge, &bounds, &finding);
  if (trusted != (finding.fault == quor::DaclFault::None)) std::abort();
  if (finding.fault == quor::DaclFault::UntrustedPrincipal && !Inside(bounds, finding.sid)) {
    std::abort();
  }
  if (bounds.policy % 3 == 1 && trusted) {
    // Trusting nobody, a trusted DACL grants no dangerous right to anyone but the placeholders:
    // a second walk trusting everybody must agree.
    bounds.policy = 0;
    if (!quor::DaclAllowsChangeOnlyToTrusted(data + 1, size - 1, mode, Judge, &bounds)) {
      std::abort();
    }
  }
  return 0;
}
