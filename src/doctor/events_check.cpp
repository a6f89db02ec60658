// The service's event trail, read back: the last events as detail lines, a warning when the
// last tunnel worker ended with an error, a failure when the data folder or a file is not one
// the service would write (the service then keeps no trail at all; nothing of a file is read
// before it is judged), a warning for one an individual account could change, and CANNOT
// CHECK for a reader the folder's DACL keeps out (everyone but administrators).
#include <string>

#include "common/event_line.h"
#include "doctor/doctor.h"
#include "doctor/individual_accounts.h"
#include "os/event_files.h"
#include "protocol/event_trail_files.h"
#include "trust/path_trust.h"
#include "trust/trail_files.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

// A file of the trail is at most 1 MiB; more is not the service's and is not read.
constexpr std::size_t kMostBytesRead = 2 * 1024 * 1024;
constexpr char kAdministratorsOnly[] =
    "only administrators may read the trail: an administrator's run shows them";

bool DeniedToThisReader(const TrustReason& why) {
  return (why.fault == TrustFault::AttributesUnreadable ||
          why.fault == TrustFault::SecurityUnreadable) &&
         why.error == os::kErrorAccessDenied;
}

// The file's lines, appended to `lines`; false with the error when it cannot be read.
bool ReadLines(const WidePath& path, std::vector<std::string>* lines, uint32_t* error) {
  os::Handle file = os::OpenSharedForReading(path.c_str());
  if (!os::IsValid(file)) {
    *error = os::LastError();
    return false;
  }
  std::string text;
  char buffer[16384];
  for (;;) {
    uint32_t got = 0;
    if (!os::ReadFromFile(file, buffer, sizeof buffer, &got)) {
      *error = os::LastError();
      os::CloseHandle(file);
      return false;
    }
    if (got == 0 || text.size() >= kMostBytesRead) break;
    text.append(buffer, got);
  }
  os::CloseHandle(file);
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;  // a line being written now
    lines->push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return true;
}

void NoteUntrusted(CheckResult* check, const char* what, const WidePath& path,
                   const TrustReason& why, bool directory, const char* consequence) {
  std::string shown = Utf8Text(path.c_str());
  check->Note(Verdict::Fail,
              std::string(what) + " " + shown + " is not trusted (" + ExplainTrust(why, directory) +
                  "): " + consequence,
              "as an administrator, delete " + shown +
                  "; the service makes it anew, private, at its next start");
}

enum class Judged { Trusted, Missing, Stop };

// The trust rule on one object of the trail; Stop when the check ends on it (untrusted, or kept
// from this reader).
Judged Judge(CheckResult* check, const char* what, const WidePath& path, bool directory,
             const char* consequence = "the service keeps no trail there") {
  TrustReason why;
  if (IsTrailPathTrusted(path.c_str(), directory, &why)) return Judged::Trusted;
  if (why.fault == TrustFault::Missing) return Judged::Missing;
  if (DeniedToThisReader(why)) {
    check->Note(Verdict::CannotCheck, kAdministratorsOnly);
  } else {
    NoteUntrusted(check, what, path, why, directory, consequence);
  }
  return Judged::Stop;
}

void NoteLastWorkerError(CheckResult* check, const std::vector<std::string>& lines) {
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    ParsedEvent event;
    if (!ParseEventLine(*line, &event) || event.event != "worker-end") continue;
    const std::string* error = event.Find("error");
    if (error == nullptr) return;
    const std::string* exit_code = event.Find("exit");
    check->Note(Verdict::Warn, "the last tunnel worker ended with exit code " +
                                   (exit_code ? *exit_code : std::string("unknown")) + ": " +
                                   *error);
    return;
  }
}

}  // namespace

CheckResult CheckEvents(std::vector<std::string>* lines) {
  CheckResult check;
  check.id = "events";
  lines->clear();
  WidePath data, file, older;
  if (!GetDataFolder(&data) || !GetEventsFile(&file) || !GetOlderEventsFile(&older)) {
    check.Note(Verdict::CannotCheck, "the product folder cannot be formed");
    return check;
  }
  switch (Judge(&check, "the data folder", data, true)) {
    case Judged::Missing:
      check.Conclude("no trail yet: the service has not run since it was installed");
      return check;
    case Judged::Stop:
      return check;
    case Judged::Trusted:
      break;
  }
  switch (Judge(&check, "the trail file", file, false)) {
    case Judged::Missing:
      check.Conclude("no events yet");
      return check;
    case Judged::Stop:
      return check;
    case Judged::Trusted:
      break;
  }
  // There is no older file until the first rotation; one that is there is judged like the
  // other before a byte of it is read.
  const Judged older_judged =
      Judge(&check, "the older trail file", older, false, "nothing of the trail is read");
  if (older_judged == Judged::Stop) return check;
  uint32_t error = 0;
  std::vector<std::string> read;
  if (older_judged == Judged::Trusted) ReadLines(older, &read, &error);
  if (!ReadLines(file, &read, &error)) {
    if (error == os::kErrorAccessDenied) {
      check.Note(Verdict::CannotCheck, kAdministratorsOnly);
    } else {
      check.Note(Verdict::CannotCheck,
                 "the trail cannot be read (error " + std::to_string(error) + ")");
    }
    return check;
  }
  std::size_t first = read.size() > kEventsBundled ? read.size() - kEventsBundled : 0;
  lines->assign(read.begin() + static_cast<std::ptrdiff_t>(first), read.end());
  std::size_t shown = lines->size() > kEventsShown ? lines->size() - kEventsShown : 0;
  for (std::size_t i = shown; i < lines->size(); ++i) check.Detail((*lines)[i]);
  NoteLastWorkerError(&check, *lines);
  // After the worker's error, which stays the headline of two warnings.
  NoteIndividualAccounts(&check, "the data folder", data.c_str());
  NoteIndividualAccounts(&check, "the trail file", file.c_str());
  if (older_judged == Judged::Trusted) {
    NoteIndividualAccounts(&check, "the older trail file", older.c_str());
  }
  check.Conclude(lines->empty() ? "no events yet"
                                : std::to_string(read.size()) + " events, the last " +
                                      std::to_string(lines->size() - shown) + " below");
  return check;
}

}  // namespace quor::doctor
