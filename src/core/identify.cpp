#include "core/identify.h"

#include <cstring>

#include "common/exit_codes.h"
#include "common/messages.h"
#include "core/core_library.h"
#include "protocol/worker_modes.h"

namespace quor {

int IdentifyCore() {
  CoreLibrary core;
  if (!LoadCoreLibrary(&core) || !ResolveCoreEntryPoints(&core)) {
    WriteError(kMessageCoreMissing);
    return kIdentifyCoreUnavailable;
  }
  char* version = core.XrayVersion();
  if (version == nullptr) return kIdentifyCoreUnavailable;
  if (!CoreVersionIsCompatible(version)) {
    core.FreeString(version);
    return kIdentifyCoreUnavailable;
  }
  os::WriteStd(os::StdStream::Output, kIdentifyTag, sizeof kIdentifyTag - 1);
  os::WriteStd(os::StdStream::Output, version, std::strlen(version));
  os::WriteStd(os::StdStream::Output, "\n", 1);
  core.FreeString(version);
  return EX_OK;
}

}  // namespace quor
