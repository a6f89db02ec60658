/*
 * Loads the core, checks its version and prints one line made of a tag and the version text. It
 * takes the steps one by one so that the text is still alive for printing; BindCoreLibrary would
 * already have freed it.
 */
#include "core/identify.h"

#include <cstring>

#include "common/exit_codes.h"
#include "common/messages.h"
#include "core/core_library.h"

namespace quor {

int IdentifyCore() {
  CoreLibrary core;
  if (!LoadCoreLibrary(&core) || !ResolveCoreEntryPoints(&core)) {
    WriteError(kMessageCoreMissing);
    return EX_UNAVAILABLE;
  }
  char* version = core.XrayVersion();
  if (version == nullptr) return EX_UNAVAILABLE;
  if (!CoreVersionIsCompatible(version)) {
    core.FreeString(version);
    return EX_UNAVAILABLE;
  }
  static constexpr char kTag[] = "QUOR-WORKER/1 ";
  // sizeof counts the NUL, which is left out of the output.
  os::WriteStd(os::StdStream::Output, kTag, sizeof kTag - 1);
  os::WriteStd(os::StdStream::Output, version, std::strlen(version));
  os::WriteStd(os::StdStream::Output, "\n", 1);
  core.FreeString(version);
  return EX_OK;
}

}  // namespace quor
