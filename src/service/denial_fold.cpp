#include "service/denial_fold.h"

namespace quor {

DenialDecision DenialFold::Decide(std::u16string_view image, std::string_view reason,
                                  uint64_t now_ms) {
  for (Kind& kind : kinds_) {
    if (kind.image != image || kind.reason != reason) continue;
    ++kind.pending;
    if (now_ms - kind.reported_at < kDenialFoldWindowMs) return {DenialAction::Suppress, 0};
    DenialDecision repeated{DenialAction::WriteRepeated, kind.pending};
    kind.pending = 0;
    kind.reported_at = now_ms;
    return repeated;
  }
  if (kinds_.size() == kDenialFoldKinds) {
    // Room is made by forgetting a kind with nothing counted, the one reported longest ago;
    // one whose count is still unreported is never dropped.
    std::size_t oldest = kinds_.size();
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      if (kinds_[i].pending != 0) continue;
      if (oldest == kinds_.size() || kinds_[i].reported_at < kinds_[oldest].reported_at) oldest = i;
    }
    if (oldest == kinds_.size()) return {DenialAction::WriteFirst, 0};
    kinds_.erase(kinds_.begin() + static_cast<std::ptrdiff_t>(oldest));
  }
  kinds_.push_back(Kind{std::u16string(image), std::string(reason), now_ms, 0});
  return {DenialAction::WriteFirst, 0};
}

std::vector<PendingDenials> DenialFold::TakePending() {
  std::vector<PendingDenials> pending;
  for (Kind& kind : kinds_) {
    if (kind.pending == 0) continue;
    pending.push_back(PendingDenials{kind.image, kind.reason, kind.pending});
    kind.pending = 0;
  }
  return pending;
}

}  // namespace quor
