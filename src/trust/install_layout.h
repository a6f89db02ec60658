// The installed layout the privileged modes rely on: the worker and the four files beside it in
// the resources folder under the product folder in Program Files, every level of it trusted.
#pragma once

#include <cstddef>
#include <string>

#include "common/wide_path.h"
#include "trust/install_location.h"

namespace quor {

// Below Program Files (install_location.h), in the order they are formed and judged.
inline constexpr const char16_t* kResourceLevels[] = {u"\\app", u"\\resources", u"\\bin"};
// In the resources folder, in the order they are judged.
inline constexpr const char16_t* kResourceFiles[] = {u"quor-worker.exe", u"quorcore.dll",
                                                     u"wintun.dll", u"geoip.dat", u"geosite.dat"};
inline constexpr char16_t kWorkerImageName[] = u"quor-worker.exe";

// The product folder, each resources level and each resource file pass the trust rule; on
// success `resources_folder` holds the resources folder. A refusal is worded into `refusal`
// when one is given (the object and the check, as the trust explanation words it).
bool VerifyResourceLayout(WidePath* resources_folder, std::string* refusal = nullptr);

// VerifyResourceLayout, and the running executable is the worker image in that folder.
bool VerifySelfLocation(WidePath* resources_folder, std::string* refusal = nullptr);

}  // namespace quor
