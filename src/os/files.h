// Files, folders and drives as the trust checks and the installer modes use them.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFF;
inline constexpr uint32_t kFileAttributeDirectory = 0x10;
inline constexpr uint32_t kFileAttributeReparsePoint = 0x400;

inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kErrorAlreadyExists = 183;

inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kFilePersistentAcls = 0x8;

// GetFileAttributesW: kInvalidFileAttributes (with the last error) when the path is missing or
// cannot be queried. Follows reparse points above the last component, not the last one itself.
uint32_t QueryFileAttributes(const char16_t* path);

// One entry of a FindFirstFileW/FindNextFileW listing.
struct FindData {
  uint32_t attributes;
  uint32_t reserved0;  // the reparse tag when attributes carry the reparse-point bit
  char16_t name[260];
};

// FindFirstFileW: the search handle, or kNoHandle (with the last error). Close it with FindClose,
// never with CloseHandle.
Handle FindFirstEntry(const char16_t* pattern, FindData* data);
// FindNextFileW: false at the end of the listing (last error 18) or on failure.
bool FindNextEntry(Handle search, FindData* data);
bool FindClose(Handle search);

// CreateFileW with no access rights, sharing read, write and delete, OPEN_EXISTING and
// FILE_FLAG_BACKUP_SEMANTICS, so that folders open too: a handle only good for queries.
Handle OpenForQuery(const char16_t* path);

// GetFinalPathNameByHandleW with flags 0 (normalised, drive-letter form): the length without the
// NUL when it fits in `capacity`, the size needed (with the NUL) when it does not, 0 on failure.
uint32_t GetFinalPathName(Handle file, char16_t* buffer, uint32_t capacity);

// GetFullPathNameW: the length without the NUL when it fits in `capacity`, the size needed (with
// the NUL) when it does not, 0 on failure.
uint32_t GetFullPath(const char16_t* path, char16_t* buffer, uint32_t capacity);

// CreateDirectoryW with non-inheritable security attributes carrying `descriptor` (from
// ConvertSddlToSecurityDescriptor); fails when the folder exists.
bool CreateFolder(const char16_t* path, const void* descriptor);
// RemoveDirectoryW: fails on a folder that is not empty.
bool RemoveFolder(const char16_t* path);

bool SetCurrentFolder(const char16_t* path);

// GetDriveTypeW of a root such as "C:\".
uint32_t QueryDriveType(const char16_t* root);
// GetVolumeInformationW of a root, for its file-system flags only.
bool GetVolumeFileSystemFlags(const char16_t* root, uint32_t* flags);

}  // namespace quor::os
