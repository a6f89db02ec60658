// One check of quor-doctor: a verdict, one line of reason, the exact fix, and indented details.
#pragma once

#include <string>
#include <vector>

namespace quor::doctor {

enum class Verdict { Ok, CannotCheck, Warn, Fail };  // in rising order of severity

// Said of whatever only an administrator may read, so that a standard user's report tells what
// the next run should be.
inline constexpr char kAdministratorsRunChecksIt[] =
    "needs administrator rights: an administrator's run of quor-doctor checks it";

// "OK", "CANNOT CHECK", "WARN", "FAIL": the words both outputs use.
const char* VerdictName(Verdict verdict);

struct CheckResult {
  std::string id;  // stable: "installation", "core", "service", ... (see docs/doctor.md)
  Verdict verdict = Verdict::Ok;
  std::string reason;
  std::string fix;  // empty when there is nothing to do
  std::vector<std::string> details;

  // A finding that is not OK: it becomes the check's verdict, reason and fix when it is more
  // severe than every finding so far, so the line shows the first of the worst. Every finding
  // is also kept as a detail line.
  void Note(Verdict verdict, const std::string& reason, const std::string& fix = "");
  // The reason shown when no finding was noted.
  void Conclude(const std::string& ok_reason) {
    if (verdict == Verdict::Ok) reason = ok_reason;
  }
  void Detail(const std::string& line) { details.push_back(line); }
  // Drops the detail line that only repeats the check's own reason.
  void Finish();
};

}  // namespace quor::doctor
