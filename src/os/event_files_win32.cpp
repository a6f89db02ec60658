#include "os/event_files.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenForAppend(const char16_t* path, void* descriptor) {
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  return FromWin32(::CreateFileW(Wide(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ, &attributes, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool QueryAppendFileSize(Handle file, uint64_t* size) {
  LARGE_INTEGER value{};
  if (!::GetFileSizeEx(ToWin32(file), &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool MoveFileReplacing(const char16_t* from, const char16_t* to) {
  // Copying is not allowed as a fallback, so a move to another volume fails.
  return ::MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

Handle OpenSharedForReading(const char16_t* path) {
  // Write sharing is required to open beside a live appender; delete sharing permits the rename
  // while this handle is open.
  return FromWin32(::CreateFileW(Wide(path), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool ReadFromFile(Handle file, void* buffer, uint32_t count, uint32_t* transferred) {
  DWORD done = 0;
  BOOL ok = ::ReadFile(ToWin32(file), buffer, count, &done, nullptr);
  *transferred = ok ? done : 0;
  return ok != FALSE;
}

Handle CreateNewFile(const char16_t* path) {
  return FromWin32(::CreateFileW(Wide(path), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool DeleteOpenFile(Handle file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(ToWin32(file), FileDispositionInfo, &disposition,
                                      sizeof disposition) != FALSE;
}

}  // namespace quor::os
