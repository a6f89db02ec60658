// How repeated denials of clients are folded: the first of a kind (the same image and the same
// reason) is reported, then at most one "repeated" report a minute while they go on, carrying
// how many there were since the last report. The one place that decides it, for every reporter
// (the trail, and any other the service keeps), so that they all tell the same story.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quor {

inline constexpr uint64_t kDenialFoldWindowMs = 60000;
// Kinds remembered at once; a new kind beyond them is reported in full every time (the
// clients' share of the trail bounds that), so no number of kinds can grow the table.
inline constexpr std::size_t kDenialFoldKinds = 32;

enum class DenialAction {
  WriteFirst,     // the first denial of its kind: report it in full
  WriteRepeated,  // report "repeated", with `count` denials since the last report
  Suppress,       // counted; nothing to report now
};

struct DenialDecision {
  DenialAction action = DenialAction::WriteFirst;
  uint64_t count = 0;
};

// A kind with denials counted but not yet reported.
struct PendingDenials {
  std::u16string image;
  std::string reason;
  uint64_t count = 0;
};

class DenialFold {
 public:
  // `now_ms` is the tick count.
  DenialDecision Decide(std::u16string_view image, std::string_view reason, uint64_t now_ms);
  // Every kind's counted denials, which are forgotten: for the end of a run.
  std::vector<PendingDenials> TakePending();
  void Clear() { kinds_.clear(); }

 private:
  struct Kind {
    std::u16string image;
    std::string reason;
    uint64_t reported_at = 0;
    uint64_t pending = 0;
  };
  std::vector<Kind> kinds_;
};

}  // namespace quor
