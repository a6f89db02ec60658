#include "service/event_trail.h"

#include "os/event_files.h"
#include "os/files.h"
#include "os/security.h"
#include "os/staged_files.h"
#include "os/system_info.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"

namespace quor {
namespace {

struct Trail {
  bool active = false;
  os::Handle file = os::kNoHandle;
  uint64_t size = 0;
};
Trail g_trail;

// Creates the data folder when it is missing; whatever is there then must pass the trust rule.
bool DataFolderTrusted(const WidePath& product, const WidePath& data) {
  if (!IsPathTrusted(product.c_str(), true, TrustMode::Object)) return false;
  if (os::QueryFileAttributes(data.c_str()) == os::kInvalidFileAttributes) {
    void* descriptor = os::ConvertSddlToSecurityDescriptor(kDataFolderSddl);
    if (descriptor == nullptr) return false;
    os::CreateFolder(data.c_str(), descriptor);  // lost a race: judged below like any other
    os::FreeSecurityDescriptor(descriptor);
  }
  return IsPathTrusted(data.c_str(), true, TrustMode::Object);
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
  if (!IsPathTrusted(file.c_str(), false, TrustMode::Object) ||
      !os::QueryAppendFileSize(g_trail.file, &g_trail.size)) {
    CloseFile();
    return false;
  }
  return true;
}

// The full file becomes the older one; a new file is judged and opened in its place.
bool Rotate() {
  CloseFile();
  WidePath file, older;
  if (!GetEventsFile(&file) || !GetOlderEventsFile(&older) ||
      !os::MoveFileReplacing(file.c_str(), older.c_str())) {
    return false;
  }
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

bool GetDataFolder(WidePath* folder) {
  WidePath product;
  return GetProductFolder(&product) && ComposeChildPath(product, kDataFolderName, folder);
}

bool GetEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kEventsFileName, file);
}

bool GetOlderEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kOlderEventsFileName, file);
}

void OpenEventTrail() {
  CloseEventTrail();
  if (!EventTrailEnabled()) return;
  uint32_t error = os::LastError();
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
