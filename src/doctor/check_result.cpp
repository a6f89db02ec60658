/*
 * Gathers findings into one verdict with its detail lines. Note raises the verdict as findings
 * arrive; Finish belongs after the last of them, because it looks for the final reason.
 */
#include "doctor/check_result.h"

namespace quor::doctor {

const char* VerdictName(Verdict verdict) {
  switch (verdict) {
    case Verdict::Ok:
      return "OK";
    case Verdict::CannotCheck:
      return "CANNOT CHECK";
    case Verdict::Warn:
      return "WARN";
    case Verdict::Fail:
      return "FAIL";
  }
  // Reached only by a value outside the enum, which then reads as the worst verdict.
  return "FAIL";
}

void CheckResult::Note(Verdict found, const std::string& why, const std::string& how) {
  if (found == Verdict::Ok) {
    details.push_back(why);
    return;
  }
  if (found > verdict) {
    verdict = found;
    reason = why;
    fix = how;
  }
  details.push_back(std::string(VerdictName(found)) + ": " + why);
}

void CheckResult::Finish() {
  // This has to be built exactly as Note builds its line, or the repeat is not found.
  const std::string repeated = std::string(VerdictName(verdict)) + ": " + reason;
  for (auto line = details.begin(); line != details.end(); ++line) {
    if (*line == repeated) {
      // erase invalidates the iterator, so the search ends here and a second identical line stays.
      details.erase(line);
      return;
    }
  }
}

}  // namespace quor::doctor
