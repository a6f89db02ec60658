/*
 * Creates, fills, copies and deletes files by path. CREATE_NEW and the TRUE passed to CopyFileW
 * make an existing name fail instead of being overwritten.
 */
#include "os/staged_files.h"
#include "os/win32.h"

namespace quor::os {

Handle CreateNewTemporaryFile(const char16_t* path) {
  return FromWin32(::CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                 FILE_ATTRIBUTE_TEMPORARY, nullptr));
}

bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written) {
  DWORD done = 0;
  // On failure the count is reported as 0, whatever WriteFile left in `done`.
  BOOL ok = ::WriteFile(ToWin32(file), data, count, &done, nullptr);
  *written = ok ? done : 0;
  return ok != FALSE;
}

bool CopyFileNoOverwrite(const char16_t* from, const char16_t* to) {
  return ::CopyFileW(Wide(from), Wide(to), TRUE) != FALSE;
}

bool SetTemporaryAttributes(const char16_t* path) {
  return ::SetFileAttributesW(Wide(path), FILE_ATTRIBUTE_TEMPORARY) != FALSE;
}

bool DeleteFileAt(const char16_t* path) {
  // DeleteFileW refuses a read-only file, so a copy that inherited that attribute needs
  // SetTemporaryAttributes first.
  return ::DeleteFileW(Wide(path)) != FALSE;
}

}  // namespace quor::os
