// Process exit codes, numbered after BSD sysexits; 1 is the install-folder modes' plain failure.
#pragma once

namespace quor {

inline constexpr int EX_OK = 0;
inline constexpr int kExFolderRefused = 1;
inline constexpr int EX_USAGE = 64;
inline constexpr int EX_DATAERR = 65;
inline constexpr int EX_UNAVAILABLE = 69;
inline constexpr int EX_SOFTWARE = 70;
inline constexpr int EX_OSERR = 71;
inline constexpr int EX_TEMPFAIL = 75;
inline constexpr int EX_NOPERM = 77;

}  // namespace quor
