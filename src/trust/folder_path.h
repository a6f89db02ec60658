// Syntax rules for installation folder paths, shared by the client identity check and the
// installer modes. Pure text: nothing here touches the file system.
#pragma once

#include <cstddef>

#include "common/wide_path.h"

namespace quor {

// A local, absolute folder below a drive root: 4 to 159 units, "<letter>:\" then no second
// backslash at once, no trailing backslash, no "\..", no ':' after the drive and no '/'.
bool IsAcceptableFolderPath(const char16_t* path, std::size_t length);

// Removes trailing backslashes while the path is longer than 3 units, so "C:\" keeps its own.
void TrimTrailingBackslashes(WidePath* path);

// The path is `folder` itself or lies below it: it begins with `folder` (letter case ignored
// as the file system ignores it) and the next unit is a backslash or the end.
bool IsInsideFolder(const char16_t* path, std::size_t length, const char16_t* folder,
                    std::size_t folder_length);

}  // namespace quor
