// File contents in the fake's file tree, for files the logic writes, copies and deletes.
#pragma once

#include <optional>
#include <string>

#include "os/types.h"

namespace quor::fake {

// Adds (or replaces) a file with these bytes.
void SetFileContent(const std::u16string& path, const std::string& bytes);
// The bytes of a file; none when there is no file at the path.
std::optional<std::string> FileContent(const std::u16string& path);
// The attributes it was created with.
uint32_t FileAttributesOf(const std::u16string& path);
// Files the logic holds open for writing.
int FilesOpenForWriting();

// Opens the file as a reader that does not share delete would (most editors and tail tools):
// until the handle is closed, renaming or deleting the file fails with a sharing violation.
// Close it with os::CloseHandle.
os::Handle HoldWithoutSharingDelete(const std::u16string& path);

}  // namespace quor::fake
