/*
 * Writes and deletes the registry key through which the Event Log finds the tunnel's message
 * texts, using this executable's own path as the message file.
 */
#include "service/event_source_registration.h"

#include "common/wide_path.h"
#include "os/module.h"
#include "os/registry.h"
#include "os/types.h"
#include "protocol/event_log_source.h"

namespace quor {

bool RegisterTunnelEventSource(uint32_t* error) {
  WidePath own_path;
  uint32_t length = os::GetOwnModulePath(own_path.data(), kMaxPath);
  if (length == 0 || !own_path.AdoptFilled(length)) {
    *error = length == 0 ? os::LastError() : os::kErrorInsufficientBuffer;
    return false;
  }
  *error = os::RegSetExpandString(kEventSourceKey, kEventMessageFileValue, own_path.c_str());
  // Each write runs only if those before it succeeded, so the first error is the one returned;
  // values already written stay in place.
  if (*error == os::kErrorSuccess) {
    *error = os::RegSetExpandString(kEventSourceKey, kCategoryMessageFileValue, own_path.c_str());
  }
  if (*error == os::kErrorSuccess) {
    *error = os::RegSetDword(kEventSourceKey, kCategoryCountValue, kEventCategoryCount);
  }
  if (*error == os::kErrorSuccess) {
    *error = os::RegSetDword(kEventSourceKey, kTypesSupportedValue, kTypesSupported);
  }
  return *error == os::kErrorSuccess;
}

bool RemoveTunnelEventSource(uint32_t* error) {
  *error = os::RegDeleteKeyTree(kEventSourceKey);
  // A missing key counts as removed, so removal can be repeated.
  if (*error == os::kErrorFileNotFound) *error = os::kErrorSuccess;
  return *error == os::kErrorSuccess;
}

}  // namespace quor
