/*
 * Checks that the resources folder and its files pass the trust rule and that the running
 * executable is the worker inside it. VerifyResourceLayout builds the folder path in the caller's
 * buffer, and VerifySelfLocation composes the worker's expected path from it. The buffer counts
 * only when the result is true, since a refusal can leave a partial path.
 */
#include "trust/install_layout.h"

#include "os/module.h"
#include "trust/path_trust.h"
#include "trust/same_file.h"
#include "trust/trust_explanation.h"

namespace quor {

namespace {

bool Refuse(std::string* refusal, const char* why) {
  if (refusal != nullptr) *refusal = why;
  return false;
}

}  // namespace

bool VerifyResourceLayout(WidePath* resources_folder, std::string* refusal) {
  if (!GetProductFolder(resources_folder)) return Refuse(refusal, "no product folder");
  if (!IsPathTrustedExplained(resources_folder->c_str(), true, TrustMode::Object, refusal)) {
    return false;
  }
  for (const char16_t* level : kResourceLevels) {
    if (!resources_folder->Append(level)) return Refuse(refusal, "resources path too long");
    // Each level is judged as soon as it is appended, because rights on an upper folder can let
    // someone replace what lies below it.
    if (!IsPathTrustedExplained(resources_folder->c_str(), true, TrustMode::Object, refusal)) {
      return false;
    }
  }
  WidePath file;
  for (const char16_t* name : kResourceFiles) {
    if (!ComposeChildPath(*resources_folder, name, &file)) {
      return Refuse(refusal, "resources path too long");
    }
    if (!IsPathTrustedExplained(file.c_str(), false, TrustMode::Object, refusal)) return false;
  }
  return true;
}

bool VerifySelfLocation(WidePath* resources_folder, std::string* refusal) {
  WidePath own_path;
  uint32_t length = os::GetOwnModulePath(own_path.data(), kMaxPath);
  // Must come before the comparison below, which needs the completed folder path.
  if (!VerifyResourceLayout(resources_folder, refusal)) return false;
  // A path that fills the buffer was cut short.
  if (length == 0 || !own_path.AdoptFilled(length)) {
    return Refuse(refusal, "own path unreadable");
  }
  WidePath worker_image;
  if (!ComposeChildPath(*resources_folder, kWorkerImageName, &worker_image) ||
      !IsSameFile(own_path.c_str(), worker_image.c_str())) {
    return Refuse(refusal, "the service does not run the installed quor-worker.exe");
  }
  return true;
}

}  // namespace quor
