// The fixed messages of the worker's modes and the one way they are written.
#pragma once

#include <cstring>

#include "os/console.h"

namespace quor {

inline constexpr char kMessageUnsupportedInvocation[] =
    "QUOR internal worker: unsupported invocation\n";
inline constexpr char kMessageNoSafeDllSearch[] =
    "QUOR worker: cannot restrict the DLL search to the system folder\n";
inline constexpr char kMessageCoreMissing[] =
    "QUOR worker: bundled library missing or incompatible\n";

inline void WriteError(const char* message) {
  os::WriteStd(os::StdStream::Error, message, std::strlen(message));
}

}  // namespace quor
