// Known folders (SHGetKnownFolderPath with KF_FLAG_DONT_VERIFY and no user token).
#pragma once

#include <cstdint>

namespace quor::os {

enum class KnownFolder { ProgramFiles, UserProfiles, Windows };

// The folder's path (no trailing backslash) copied into `buffer`; its length in `*length`.
// False when the query fails or the path does not fit in `capacity` with its NUL. The shell's
// string is released with CoTaskMemFree on every path.
bool GetKnownFolderPath(KnownFolder folder, char16_t* buffer, uint32_t capacity, uint32_t* length);

}  // namespace quor::os
