// Whether a process is the installed client application: its image is "quor.exe" in the
// installation folder the registry names (or the product folder), and that folder and that
// executable pass the trust rule, while the worker itself runs from its protected layout.
#pragma once

#include <cstdint>
#include <string>

#include "common/wide_path.h"
#include "common/worker_session.h"
#include "os/types.h"
#include "trust/install_location.h"

namespace quor {

// `image_path` is the installed client executable. On success the session's resourcesFolder
// holds the resources folder and it is the process's current directory. Nothing else of the
// session is touched. A refusal is worded into `refusal` when one is given: which object
// failed which check, in the trust explanation's words.
bool VerifyClientImage(WorkerSession* session, const char16_t* image_path,
                       std::string* refusal = nullptr);

// The process still runs and its image passes VerifyClientImage; the image path goes into
// `image` once it is known.
bool VerifyClientProcess(WorkerSession* session, os::Handle process, WidePath* image = nullptr,
                         std::string* refusal = nullptr);

}  // namespace quor
