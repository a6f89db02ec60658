/*
 * Sends the service's events to the Windows Event Log. The public reporters turn their values into
 * UTF-16 strings and pass them to Report, which finds the event's type and category by its id and
 * writes to the source that OpenServiceEventLog opened. Denials first go through a fold, which
 * decides whether one is reported in full, as a repeat or only counted. Source and fold are
 * globals of one run: closing clears both, so ReportPendingDenials has to come before
 * CloseServiceEventLog or the counted rest is lost.
 */
#include "service/event_log.h"

#include <string>

#include "common/event_line.h"
#include "common/utf.h"
#include "os/clock.h"
#include "os/event_log.h"
#include "service/denial_fold.h"
#include "service/event_trail.h"

namespace quor {
namespace {

os::Handle g_source = os::kNoHandle;
// The trail's fold, decided afresh here on the same denials: both tell the same story.
DenialFold g_denials;

struct EventKind {
  EventId id;
  EventLogType type;
  EventCategory category;
};

// KindOf looks rows up by id, so their order is free except for the first, which is its fallback:
// an id without a row would go out as Information under Service.
constexpr EventKind kEventKinds[] = {
    {EventId::ServiceStarted, EventLogType::Information, EventCategory::Service},
    {EventId::ServiceStopped, EventLogType::Information, EventCategory::Service},
    {EventId::ClientDenied, EventLogType::Warning, EventCategory::Clients},
    {EventId::ClientDeniedRepeated, EventLogType::Warning, EventCategory::Clients},
    {EventId::WorkerFailed, EventLogType::Error, EventCategory::Workers},
    {EventId::KillSwitchSet, EventLogType::Information, EventCategory::KillSwitch},
    {EventId::KillSwitchLifted, EventLogType::Information, EventCategory::KillSwitch},
    {EventId::ListenerError, EventLogType::Error, EventCategory::Service},
    {EventId::TrailUntrusted, EventLogType::Warning, EventCategory::Trail},
    {EventId::TrailRotationFailed, EventLogType::Warning, EventCategory::Trail},
};

const EventKind& KindOf(EventId id) {
  for (const EventKind& kind : kEventKinds) {
    if (kind.id == id) return kind;
  }
  return kEventKinds[0];  // unreachable: every id has its row
}

// Decimal digits are ASCII, so widening each char gives valid UTF-16.
std::u16string Number(uint64_t value) {
  std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}

// UTF-8 from outside (a refusal, the worker's error), controls escaped: then always valid.
std::u16string Shown(std::string_view text) {
  std::string escaped = EscapeControls(text);
  // UTF-8 never becomes more UTF-16 units than it has bytes (four bytes give at most two units),
  // so the escaped size is enough.
  std::u16string wide(escaped.size(), u'\0');
  std::size_t units = 0;
  // Text that will not convert becomes a question mark, so the event is still reported with its
  // other strings.
  if (!Utf8ToUtf16(escaped.data(), escaped.size(), wide.data(), wide.size(), &units)) return u"?";
  wide.resize(units);
  return wide;
}

// A path or image name, which need not be valid UTF-16.
std::u16string Shown(const char16_t* text) {
  return Shown(Utf16ToUtf8Lossy(text));
}

// The pointer array borrows the strings' buffers, which live until the reporter's call ends.
// ClientDenied fills all four places; an event with more strings needs a larger array.
void Report(EventId id, std::initializer_list<std::u16string> strings) {
  if (!os::IsValid(g_source)) return;
  uint32_t error = os::LastError();
  const char16_t* pointers[4];
  uint16_t count = 0;
  for (const std::u16string& text : strings) {
    if (count < 4) pointers[count++] = text.c_str();
  }
  const EventKind& kind = KindOf(id);
  // A full or stopped event log loses this one report and nothing else.
  os::ReportEventStrings(g_source, static_cast<uint16_t>(kind.type),
                         static_cast<uint16_t>(kind.category), static_cast<uint32_t>(id), pointers,
                         count);
  os::SetLastError(error);
}

}  // namespace

void OpenServiceEventLog() {
  CloseServiceEventLog();
  if (!EventTrailEnabled()) return;
  uint32_t error = os::LastError();
  g_source = os::OpenEventSource(kEventSourceName);
  os::SetLastError(error);
}

void CloseServiceEventLog() {
  os::CloseEventSource(g_source);
  g_source = os::kNoHandle;
  g_denials.Clear();
}

void ReportServiceStarted(std::string_view version, uint32_t pid) {
  Report(EventId::ServiceStarted, {Shown(version), Number(pid)});
}

void ReportServiceStopped(std::string_view why, uint32_t error) {
  Report(EventId::ServiceStopped, {Shown(why), Number(error)});
}

void ReportClientDenied(uint32_t pid, uint32_t session, const char16_t* image,
                        std::string_view reason) {
  // Tested before the fold is asked: a denial with no source to go to must not count as the
  // reported first of its kind.
  if (!os::IsValid(g_source)) return;
  DenialDecision decision = g_denials.Decide(image, reason, os::TickCount64());
  switch (decision.action) {
    case DenialAction::WriteFirst:
      Report(EventId::ClientDenied, {Number(pid), Number(session), Shown(image), Shown(reason)});
      break;
    case DenialAction::WriteRepeated:
      // Pid and session are left out, since the count may cover several processes with the same
      // image and reason.
      Report(EventId::ClientDeniedRepeated, {Number(decision.count), Shown(image), Shown(reason)});
      break;
    case DenialAction::Suppress:
      break;
  }
}

void ReportPendingDenials() {
  if (!os::IsValid(g_source)) return;
  // Taking the counts also forgets them, so a second call does not report them again.
  for (const PendingDenials& kind : g_denials.TakePending()) {
    Report(EventId::ClientDeniedRepeated,
           {Number(kind.count), Shown(kind.image.c_str()), Shown(kind.reason)});
  }
}

void ReportWorkerFailed(uint32_t pid, uint32_t exit_code, std::string_view error) {
  Report(EventId::WorkerFailed, {Number(pid), Number(exit_code), Shown(error)});
}

void ReportKillSwitch(bool set) {
  Report(set ? EventId::KillSwitchSet : EventId::KillSwitchLifted, {});
}

void ReportListenerError(std::string_view call, uint32_t error, uint32_t backoff_ms) {
  Report(EventId::ListenerError, {Shown(call), Number(error), Number(backoff_ms)});
}

void ReportTrailUntrusted(const char16_t* path) {
  Report(EventId::TrailUntrusted, {Shown(path)});
}

void ReportTrailRotationFailed(uint32_t error) {
  Report(EventId::TrailRotationFailed, {Number(error)});
}

}  // namespace quor
