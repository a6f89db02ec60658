// Whether a process is the installed client application: its image is "quor.exe" in the
// installation folder the registry names (or the product folder), and that folder and that
// executable pass the trust rule, while the worker itself runs from its protected layout.
#pragma once

#include <cstdint>
#include <string>

#include "common/wide_path.h"
#include "os/types.h"
#include "tunnel/worker_session.h"

namespace quor {

inline constexpr char16_t kInstallDirKey[] = u"SOFTWARE\\QUOR";
inline constexpr char16_t kInstallDirValue[] = u"InstallDir";
inline constexpr char16_t kClientImageName[] = u"quor.exe";

enum class InstallDirSource {
  Default,     // no value, no key, or an empty value: the product folder
  Registry,    // the value, trailing backslashes removed, passes the folder syntax rule
  Refused,     // the registry read failed otherwise (`*registry_status`), or the syntax rule did
  Unavailable  // the product folder could not be formed
};

// The installation folder, read afresh. Anything but Default or Registry is a refusal: a value
// of the wrong type or too long never falls back to the default.
InstallDirSource ReadInstallationFolder(WidePath* folder, uint32_t* registry_status = nullptr);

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
