#include "service/event_trail.h"

#include "os/event_files.h"
#include "os/files.h"
#include "os/security.h"
#include "os/staged_files.h"
#include "os/system_info.h"
#include "service/event_log.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"

namespace quor {
namespace {

struct Trail {
  bool active = false;
  os::Handle file = os::kNoHandle;
  uint64_t size = 0;
  // The Event Log hears of each problem once per run, not at every event that meets it.
  bool untrusted_reported = false;
  bool rotation_failure_reported = false;
};
Trail g_trail;

void ReportUntrusted(const WidePath& path) {
  if (g_trail.untrusted_reported) return;
  g_trail.untrusted_reported = true;
  ReportTrailUntrusted(path.c_str());
}

// Creates the data folder when it is missing; whatever is there then must pass the trust rule.
bool DataFolderTrusted(const WidePath& product, const WidePath& data) {
  if (!IsPathTrusted(product.c_str(), true, TrustMode::Object)) {
    ReportUntrusted(product);
    return false;
  }
  if (os::QueryFileAttributes(data.c_str()) == os::kInvalidFileAttributes) {
    void* descriptor = os::ConvertSddlToSecurityDescriptor(kDataFolderSddl);
    if (descriptor == nullptr) return false;
    os::CreateFolder(data.c_str(), descriptor);  // lost a race: judged below like any other
    os::FreeSecurityDescriptor(descriptor);
  }
  if (!IsPathTrusted(data.c_str(), true, TrustMode::Object)) {
    ReportUntrusted(data);
    return false;
  }
  return true;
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
  g_trail.file = os::OpenForAppend(file.c_str());
  if (!os::IsValid(g_trail.file)) return false;
  if (!IsPathTrusted(file.c_str(), false, TrustMode::Object)) {
    CloseFile();
    ReportUntrusted(file);
    return false;
  }
  if (!os::QueryAppendFileSize(g_trail.file, &g_trail.size)) {
    CloseFile();
    return false;
  }
  return true;
}

// The full file becomes the older one; a new file is judged and opened in its place.
bool Rotate() {
  CloseFile();
  WidePath file, older;
  if (!GetEventsFile(&file) || !GetOlderEventsFile(&older)) return false;
  if (!os::MoveFileReplacing(file.c_str(), older.c_str())) {
    if (!g_trail.rotation_failure_reported) ReportTrailRotationFailed(os::LastError());
    g_trail.rotation_failure_reported = true;
    return false;
  }
  g_trail.rotation_failure_reported = false;
  return OpenFile();
}

void Append(const std::string& text) {
  if (!os::IsValid(g_trail.file) && !OpenFile()) return;
  if (g_trail.size + text.size() > kEventsFileLimit && !Rotate()) return;
  uint32_t written = 0;
  if (!os::WriteToFile(g_trail.file, text.data(), static_cast<uint32_t>(text.size()), &written) ||
      written != text.size()) {
    CloseFile();  // judged and opened afresh for the next event
    return;
  }
  g_trail.size += written;
}

}  // namespace

void OpenEventTrail() {
  CloseEventTrail();
  if (!EventTrailEnabled()) return;
  uint32_t error = os::LastError();
  g_trail = Trail{};
  g_trail.active = true;
  OpenFile();
  os::SetLastError(error);
}

void CloseEventTrail() {
  CloseFile();
  g_trail.active = false;
}

void RecordEvent(const EventLine& line) {
  if (!g_trail.active) return;
  uint32_t error = os::LastError();
  Append(FormatEventLine(os::UtcNow(), line));
  os::SetLastError(error);
}

}  // namespace quor
