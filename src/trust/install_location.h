// Where the installation is, by the worker's own rules: the product folder under Program Files
// and the installation folder the registry names. Apart from the trust checks, so that the
// client library can compute the layout without linking them.
#pragma once

#include <cstdint>

#include "common/wide_path.h"

namespace quor {

inline constexpr char16_t kInstallDirKey[] = u"SOFTWARE\\QUOR";
inline constexpr char16_t kInstallDirValue[] = u"InstallDir";
inline constexpr char16_t kClientImageName[] = u"quor.exe";
inline constexpr char16_t kProductFolderName[] = u"\\QUOR";

enum class InstallDirSource {
  Default,     // no value, no key, or an empty value: the product folder
  Registry,    // the value, trailing backslashes removed, passes the folder syntax rule
  Refused,     // the registry read failed otherwise (`*registry_status`), or the syntax rule did
  Unavailable  // the product folder could not be formed
};

// The installation folder, read afresh. Anything but Default or Registry is a refusal: a value
// of the wrong type or too long never falls back to the default.
InstallDirSource ReadInstallationFolder(WidePath* folder, uint32_t* registry_status = nullptr);

// "<Program Files>\QUOR", from the known folder read afresh.
bool GetProductFolder(WidePath* folder);

// `folder` + "\" + `name`; false (and `path` unusable) when it does not fit.
bool ComposeChildPath(const WidePath& folder, const char16_t* name, WidePath* path);

}  // namespace quor
