#include "os/event_files.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenForAppend(const char16_t* path) {
  return FromWin32(::CreateFileW(Wide(path), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                 FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
}

bool QueryAppendFileSize(Handle file, uint64_t* size) {
  LARGE_INTEGER value{};
  if (!::GetFileSizeEx(ToWin32(file), &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool MoveFileReplacing(const char16_t* from, const char16_t* to) {
  return ::MoveFileExW(Wide(from), Wide(to), MOVEFILE_REPLACE_EXISTING) != FALSE;
}

}  // namespace quor::os
