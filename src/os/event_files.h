// The service's own record files in its data folder: opened for appending only, so that every
// write lands at the end in one piece, sized, and rotated by a rename.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kErrorSharingViolation = 32;

// CreateFileW(FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ,
// security attributes with `descriptor` (not inheritable), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL |
// FILE_FLAG_OPEN_REPARSE_POINT): a link at the path is opened itself, never followed; a file it
// creates gets the descriptor's owner and DACL (an existing one keeps its own). kNoHandle on
// failure.
Handle OpenForAppend(const char16_t* path, void* descriptor);

// GetFileSizeEx.
bool QueryAppendFileSize(Handle file, uint64_t* size);

// MoveFileExW(MOVEFILE_REPLACE_EXISTING): `to`, if it exists, is replaced.
bool MoveFileReplacing(const char16_t* from, const char16_t* to);

// For a reader beside the writer: CreateFileW(GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE |
// FILE_SHARE_DELETE, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT), so that the service goes on
// appending and rotating while it is open. kNoHandle on failure.
Handle OpenSharedForReading(const char16_t* path);

// One synchronous ReadFile; 0 bytes at the end.
bool ReadFromFile(Handle file, void* buffer, uint32_t count, uint32_t* transferred);

// CreateFileW(GENERIC_WRITE | DELETE, no sharing, CREATE_NEW, FILE_ATTRIBUTE_NORMAL |
// FILE_FLAG_OPEN_REPARSE_POINT): fails when anything (a link included) is at the path, so a
// file someone prepared is never written through. Links in the folders above are followed: the
// caller compares the handle's final path with the one it meant.
Handle CreateNewFile(const char16_t* path);

// SetFileInformationByHandle(FileDispositionInfo, DeleteFile = TRUE): the file opened with
// DELETE goes when its handle is closed, wherever a path to it now leads.
bool DeleteOpenFile(Handle file);

}  // namespace quor::os
