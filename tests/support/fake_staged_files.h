// File contents in the fake's file tree, for files the logic writes, copies and deletes.
#pragma once

#include <optional>
#include <string>

namespace quor::fake {

// Adds (or replaces) a file with these bytes.
void SetFileContent(const std::u16string& path, const std::string& bytes);
// The bytes of a file; none when there is no file at the path.
std::optional<std::string> FileContent(const std::u16string& path);
// The attributes it was created with.
uint32_t FileAttributesOf(const std::u16string& path);
// Files the logic holds open for writing.
int FilesOpenForWriting();

}  // namespace quor::fake
