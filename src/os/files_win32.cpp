#include <cstring>

#include "os/files.h"
#include "os/win32.h"

namespace quor::os {
namespace {

void CopyFindData(const WIN32_FIND_DATAW& from, FindData* to) {
  // The copy below takes `sizeof to->name` bytes, so differing array sizes would read or write
  // past an end; this stops the build instead.
  static_assert(sizeof to->name == sizeof from.cFileName, "MAX_PATH names");
  to->attributes = from.dwFileAttributes;
  to->reserved0 = from.dwReserved0;
  std::memcpy(to->name, from.cFileName, sizeof to->name);
  // Guarantees a terminator in the last of the 260 units.
  to->name[MAX_PATH - 1] = 0;
}

}  // namespace

uint32_t QueryFileAttributes(const char16_t* path) {
  return ::GetFileAttributesW(Wide(path));
}

Handle FindFirstEntry(const char16_t* pattern, FindData* data) {
  WIN32_FIND_DATAW found;
  HANDLE search = ::FindFirstFileW(Wide(pattern), &found);
  // The system signals failure here with INVALID_HANDLE_VALUE, not null. `data` is left unwritten,
  // so test the handle before reading it.
  if (search == INVALID_HANDLE_VALUE) return kNoHandle;
  CopyFindData(found, data);
  return FromWin32(search);
}

bool FindNextEntry(Handle search, FindData* data) {
  WIN32_FIND_DATAW found;
  // False covers both the end and a real failure; check the last error for 18 before treating the
  // listing as complete.
  if (!::FindNextFileW(ToWin32(search), &found)) return false;
  CopyFindData(found, data);
  return true;
}

bool FindClose(Handle search) {
  return ::FindClose(ToWin32(search)) != FALSE;
}

Handle OpenForQuery(const char16_t* path) {
  // Asking for no access rights and sharing everything lets this open files that others hold open.
  // It follows a link at the path, so GetFinalPathName reports the target.
  return FromWin32(::CreateFileW(Wide(path), 0,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

uint32_t GetFinalPathName(Handle file, char16_t* buffer, uint32_t capacity) {
  return ::GetFinalPathNameByHandleW(ToWin32(file), Wide(buffer), capacity, 0);
}

bool CreateFolder(const char16_t* path, const void* descriptor) {
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof attributes;
  // The cast only satisfies the structure's type. The descriptor stays the caller's and must
  // remain valid during the call.
  attributes.lpSecurityDescriptor = const_cast<void*>(descriptor);
  attributes.bInheritHandle = FALSE;
  // Only the last folder of the path is created; its parent must exist.
  return ::CreateDirectoryW(Wide(path), &attributes) != FALSE;
}

bool RemoveFolder(const char16_t* path) {
  return ::RemoveDirectoryW(Wide(path)) != FALSE;
}

bool SetCurrentFolder(const char16_t* path) {
  return ::SetCurrentDirectoryW(Wide(path)) != FALSE;
}

uint32_t QueryDriveType(const char16_t* root) {
  return ::GetDriveTypeW(Wide(root));
}

bool GetVolumeFileSystemFlags(const char16_t* root, uint32_t* flags) {
  DWORD value = 0;
  // The name, serial number and other outputs are declined with nulls. On failure the flags become
  // 0, so test the result too.
  BOOL ok = ::GetVolumeInformationW(Wide(root), nullptr, 0, nullptr, nullptr, &value, nullptr, 0);
  *flags = ok ? value : 0;
  return ok != FALSE;
}

uint32_t GetFullPath(const char16_t* path, char16_t* buffer, uint32_t capacity) {
  return ::GetFullPathNameW(Wide(path), capacity, Wide(buffer), nullptr);
}

}  // namespace quor::os
