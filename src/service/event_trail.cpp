#include "service/event_trail.h"

#include <string>

#include "os/clock.h"
#include "os/event_files.h"
#include "os/files.h"
#include "os/security.h"
#include "os/staged_files.h"
#include "os/system_info.h"
#include "service/event_log.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/trail_files.h"

namespace quor {
namespace {

struct Trail {
  bool active = false;
  os::Handle file = os::kNoHandle;
  uint64_t size = 0;
  uint64_t client_bytes = 0;  // of the lines about clients in events.log
  uint64_t seq = 0;           // of the last event of this run, written or not
  uint64_t dropped = 0;       // events not written since the last line that was
  bool rotation_failure_recorded = false;
  bool untrusted_reported = false;  // to the Event Log, once per run
  DenialFold denials;
};
Trail g_trail;

// The Event Log hears of an untrusted place once per run, not at every event that meets it.
bool ReportUntrusted(const WidePath& path) {
  if (!g_trail.untrusted_reported) ReportTrailUntrusted(path.c_str());
  g_trail.untrusted_reported = true;
  return false;
}

// Creates the data folder when it is missing; whatever is there then must pass the trail's
// rule. The product folder is judged first, at every open.
bool DataFolderTrusted(const WidePath& product, const WidePath& data) {
  if (!IsPathTrusted(product.c_str(), true, TrustMode::Object)) return ReportUntrusted(product);
  if (os::QueryFileAttributes(data.c_str()) == os::kInvalidFileAttributes) {
    void* descriptor = os::ConvertSddlToSecurityDescriptor(kDataFolderSddl);
    if (descriptor == nullptr) return false;
    os::CreateFolder(data.c_str(), descriptor);  // lost a race: judged below like any other
    os::FreeSecurityDescriptor(descriptor);
  }
  return IsTrailPathTrusted(data.c_str(), true) || ReportUntrusted(data);
}

void CloseFile() {
  os::CloseHandle(g_trail.file);
  g_trail.file = os::kNoHandle;
  g_trail.size = 0;
}

// Judges the folders, opens the file and judges it too: a file that fails is never written.
bool OpenFile() {
  WidePath product, data, file;
  if (!GetProductFolder(&product) || !ComposeChildPath(product, kDataFolderName, &data) ||
      !ComposeChildPath(data, kEventsFileName, &file) || !DataFolderTrusted(product, data)) {
    return false;
  }
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kEventsFileSddl);
  if (descriptor == nullptr) return false;
  g_trail.file = os::OpenForAppend(file.c_str(), descriptor);
  os::FreeSecurityDescriptor(descriptor);
  if (!os::IsValid(g_trail.file)) return false;
  if (!IsTrailPathTrusted(file.c_str(), false)) {
    CloseFile();
    return ReportUntrusted(file);
  }
  if (!os::QueryAppendFileSize(g_trail.file, &g_trail.size)) {
    CloseFile();
    return false;
  }
  return true;
}

bool IsClientLine(const char* text, std::size_t size) {
  return size > kEventTimeBytes + 6 && std::string_view(text + kEventTimeBytes + 1, 6) == "client";
}

// The bytes of the lines about clients in what events.log already holds, at the start of a
// run. When it cannot be read they are taken to fill the clients' share, which errs towards
// keeping the service's own lines.
uint64_t ClientBytesInFile(uint64_t size) {
  if (size == 0) return 0;
  WidePath path;
  os::Handle file = GetEventsFile(&path) ? os::OpenSharedForReading(path.c_str()) : os::kNoHandle;
  if (!os::IsValid(file)) return kClientLinesShare;
  std::string text;
  char chunk[16384];
  uint32_t got = 0;
  bool read = true;
  while (text.size() < kEventsFileHardCap &&
         (read = os::ReadFromFile(file, chunk, sizeof chunk, &got)) && got != 0) {
    text.append(chunk, got);
  }
  os::CloseHandle(file);
  if (!read) return kClientLinesShare;
  uint64_t bytes = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    std::size_t next = end == std::string::npos ? text.size() : end + 1;
    if (IsClientLine(text.data() + at, next - at)) bytes += next - at;
    at = next;
  }
  return bytes;
}

// The one write of a line; a failed or short write closes the file, so the next event judges
// and opens it afresh.
bool WriteLine(const std::string& text) {
  uint32_t written = 0;
  if (!os::WriteToFile(g_trail.file, text.data(), static_cast<uint32_t>(text.size()), &written) ||
      written != text.size()) {
    CloseFile();
    return false;
  }
  g_trail.size += written;
  return true;
}

// The full file becomes the older one and a new file is judged and opened in its place. When
// the rename fails, the same file is opened again and goes on growing towards the hard cap.
bool Rotate(uint32_t* error) {
  CloseFile();
  WidePath file, older;
  if (!GetEventsFile(&file) || !GetOlderEventsFile(&older)) {
    *error = os::LastError();
    return false;
  }
  if (!os::MoveFileReplacing(file.c_str(), older.c_str())) {
    *error = os::LastError();
    OpenFile();
    return false;
  }
  g_trail.client_bytes = 0;
  g_trail.rotation_failure_recorded = false;
  OpenFile();
  return true;
}

// Writes the line of the event numbered g_trail.seq, or counts it as dropped: the next line
// written says how many were (dropped=N), and the gap in seq shows where.
void WriteOrDrop(const std::string& text, bool about_client) {
  if (!os::IsValid(g_trail.file) || g_trail.size + text.size() > kEventsFileHardCap ||
      (about_client && g_trail.client_bytes + text.size() > kClientLinesShare) ||
      !WriteLine(text)) {
    ++g_trail.dropped;
    return;
  }
  g_trail.dropped = 0;
  if (about_client) g_trail.client_bytes += text.size();
}

// Where a rotation that failed is reported: once, until a rotation succeeds again.
void RecordRotationFailed(uint32_t error) {
  if (g_trail.rotation_failure_recorded) return;
  g_trail.rotation_failure_recorded = true;
  ReportTrailRotationFailed(error);
  ++g_trail.seq;
  WriteOrDrop(
      FormatEventLine(os::UtcNow(), EventLine("trail-rotation-failed").Number("error", error),
                      g_trail.seq, g_trail.dropped),
      false);
}

// Every event takes the next seq, written or not. A line that would take events.log past its
// limit rotates first; while rotating fails (each later event tries again) the file grows up
// to the hard cap.
void Record(const EventLine& line, bool about_client) {
  std::string text = FormatEventLine(os::UtcNow(), line, g_trail.seq + 1, g_trail.dropped);
  if (os::IsValid(g_trail.file) || OpenFile()) {
    uint32_t error = 0;
    if (g_trail.size + text.size() > kEventsFileLimit && !Rotate(&error) &&
        os::IsValid(g_trail.file)) {
      uint64_t seq = g_trail.seq;
      RecordRotationFailed(error);
      if (g_trail.seq != seq) {
        text = FormatEventLine(os::UtcNow(), line, g_trail.seq + 1, g_trail.dropped);
      }
    }
  }
  ++g_trail.seq;
  WriteOrDrop(text, about_client);
}

void RecordAsIs(const EventLine& line, bool about_client) {
  if (!g_trail.active) return;
  uint32_t error = os::LastError();
  Record(line, about_client);
  os::SetLastError(error);
}

EventLine RepeatedDenialLine(std::u16string_view image, std::string_view reason, uint64_t count) {
  EventLine line("client-denied-repeated");
  line.Number("count", count);
  std::u16string terminated(image);
  if (!terminated.empty()) line.Wide("image", terminated.c_str());
  line.Text("reason", reason);
  return line;
}

}  // namespace

void OpenEventTrail() {
  CloseEventTrail();
  if (!EventTrailEnabled()) return;
  uint32_t error = os::LastError();
  g_trail.active = true;
  if (OpenFile()) g_trail.client_bytes = ClientBytesInFile(g_trail.size);
  os::SetLastError(error);
}

void CloseEventTrail() {
  CloseFile();
  g_trail = Trail{};
}

void RecordEvent(const EventLine& line) {
  RecordAsIs(line, false);
}

void RecordClientEvent(const EventLine& line) {
  RecordAsIs(line, true);
}

DenialDecision RecordDeniedClient(const EventLine& line, std::u16string_view image,
                                  std::string_view reason) {
  uint32_t error = os::LastError();
  DenialDecision decision = g_trail.denials.Decide(image, reason, os::TickCount64());
  if (g_trail.active) {
    switch (decision.action) {
      case DenialAction::WriteFirst:
        Record(line, true);
        break;
      case DenialAction::WriteRepeated:
        Record(RepeatedDenialLine(image, reason, decision.count), true);
        break;
      case DenialAction::Suppress:
        break;
    }
  }
  os::SetLastError(error);
  return decision;
}

void RecordPendingDenials() {
  if (!g_trail.active) return;
  uint32_t error = os::LastError();
  for (const PendingDenials& kind : g_trail.denials.TakePending()) {
    Record(RepeatedDenialLine(kind.image, kind.reason, kind.count), true);
  }
  os::SetLastError(error);
}

}  // namespace quor
