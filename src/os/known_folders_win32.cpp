/*
 * Maps a KnownFolder to its GUID, asks the shell for the path and copies it into the caller's
 * buffer. The length stays 0 unless the whole path, NUL included, was copied.
 */
#include <cstring>
#include <cwchar>

#include "os/known_folders.h"
#include "os/win32.h"

#include <shlobj.h>

namespace quor::os {
namespace {

// Spelled out here so that the build needs no GUID library.
constexpr GUID kProgramFiles = {
    0x905e63b6, 0xc1bf, 0x494e, {0xb2, 0x9c, 0x65, 0xb7, 0x32, 0xd3, 0xd2, 0x1a}};
constexpr GUID kUserProfiles = {
    0x0762d272, 0xc50a, 0x4bb0, {0xa3, 0x82, 0x69, 0x7d, 0xcd, 0x72, 0x9b, 0x80}};
constexpr GUID kWindows = {
    0xf38bf404, 0x1d43, 0x42f2, {0x93, 0x05, 0x67, 0xde, 0x0b, 0x28, 0xfc, 0x23}};

const GUID& Id(KnownFolder folder) {
  switch (folder) {
    case KnownFolder::ProgramFiles:
      return kProgramFiles;
    case KnownFolder::UserProfiles:
      return kUserProfiles;
    case KnownFolder::Windows:
      // Leaves the switch for the final return, so a value outside the enum also gets a valid GUID
      // reference.
      break;
  }
  return kWindows;
}

}  // namespace

bool GetKnownFolderPath(KnownFolder folder, char16_t* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  PWSTR path = nullptr;
  HRESULT result = ::SHGetKnownFolderPath(Id(folder), KF_FLAG_DONT_VERIFY, nullptr, &path);
  bool ok = SUCCEEDED(result) && path != nullptr;
  if (ok) {
    std::size_t units = std::wcslen(path);
    // Strictly less, so that the NUL fits too: a path of 10 units needs a capacity of at least 11.
    ok = units < capacity;
    if (ok) {
      std::memcpy(buffer, path, (units + 1) * sizeof(wchar_t));
      *length = static_cast<uint32_t>(units);
    }
  }
  ::CoTaskMemFree(path);  // also when the call failed: it may still have allocated
  return ok;
}

}  // namespace quor::os
