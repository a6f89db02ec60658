// One tunnel run's record: owned by the tunnel worker for the whole run and lent to its
// watchdog. Every handle stored here is owned by the record. The service uses a fresh one as
// scratch space when it verifies a client.
#pragma once

#include "common/bounded_text.h"
#include "common/wide_path.h"
#include "os/types.h"

namespace quor {

inline constexpr std::size_t kSessionTokenLength = 32;

struct WorkerSession {
  os::Handle pipe = os::kNoHandle;  // INVALID_HANDLE_VALUE until a pipe is held
  os::Handle clientProcess = os::kNoHandle;
  os::Handle cancelEvent = os::kNoHandle;
  os::Handle stopEvent = os::kNoHandle;
  os::Handle watchdogThread = os::kNoHandle;
  WidePath resourcesFolder;  // written by VerifyClientImage
  WidePath stagingFolder;
  BoundedText<char, kSessionTokenLength + 1> token;
};

}  // namespace quor
