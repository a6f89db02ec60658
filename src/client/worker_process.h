// The worker started as a plain child of the client (identify and the standalone run): no
// console window, exactly the standard handles it needs, nothing else inherited.
#pragma once

#include <cstdint>

#include "client/client_context.h"
#include "os/types.h"

namespace quor::client {

struct WorkerStreams {
  os::Handle input = os::kNoHandle;
  os::Handle output = os::kNoHandle;
  os::Handle error = os::kNoHandle;
};

// Starts "<worker> <mode>" (worker NULL: the installed worker) with these standard handles,
// each handed over as an inheritable duplicate that exists for the creation only, so that
// neither these handles nor the other ends of their pipes ever become inheritable. `console`
// is os::kCreateNoWindow (a console without a window) or os::kDetachedProcess (none). On
// QUOR_OK `*process` is the worker. With a `job`, the worker is created suspended, assigned to
// it and only then resumed, so that it never runs outside the job; one that cannot be assigned
// or resumed is ended (QUOR_SYSTEM_ERROR).
QUOR_RESULT StartWorkerChild(const QUOR_WCHAR* worker_path, const char* mode,
                             const WorkerStreams& streams, uint32_t console, os::Handle* process,
                             QUOR_STATUS* status, os::Handle job = os::kNoHandle);

QUOR_RESULT RunIdentify(const QUOR_WCHAR* worker_path, uint64_t deadline, char* line,
                        std::size_t capacity, uint32_t* exit_code, QUOR_STATUS* status);

}  // namespace quor::client
