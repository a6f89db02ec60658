/*
 * Creates a randomly named folder under a given parent, with its access rules set at creation, and
 * reports it as made only after a trust check on the result.
 */
#include "setup/private_folder.h"

#include "os/client_os.h"
#include "os/files.h"
#include "os/security.h"
#include "trust/path_trust.h"

namespace quor::setup {
namespace {

constexpr char16_t kHex[] = u"0123456789abcdef";

bool RandomName(const char16_t* temp, WidePath* path) {
  // 16 random bytes give 32 hex digits; 0xa7 becomes "a7".
  uint8_t random[16];
  if (!os::FillRandom(random, sizeof random)) return false;
  path->Clear();
  if (!path->Append(temp)) return false;
  // Adds a separator only where the parent lacks one.
  if (path->size() > 0 && (*path)[path->size() - 1] != u'\\' && !path->Append(u'\\')) {
    return false;
  }
  if (!path->Append(u"quor-setup-")) return false;
  for (uint8_t byte : random) {
    if (!path->Append(kHex[byte >> 4]) || !path->Append(kHex[byte & 15])) return false;
  }
  return true;
}

}  // namespace

PrivateFolder MakePrivateFolder(const char16_t* temp, WidePath* made) {
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kPrivateFolderSddl);
  if (descriptor == nullptr) return PrivateFolder::Failed;
  PrivateFolder outcome = PrivateFolder::Failed;
  for (int attempt = 0; attempt < kPrivateFolderAttempts; ++attempt) {
    WidePath path;
    if (!RandomName(temp, &path)) break;
    if (!os::CreateFolder(path.c_str(), descriptor)) {
      // A folder that already exists is never adopted; the next attempt draws a new name. Other
      // errors end the loop, and spent attempts leave Failed.
      if (os::LastError() == os::kErrorAlreadyExists) continue;
      break;
    }
    // The worker's own rule for a folder it runs from: no link, and only trusted principals
    // own it or may change it.
    if (IsPathTrusted(path.c_str(), true, TrustMode::Object)) {
      *made = path;
      outcome = PrivateFolder::Made;
    } else {
      // `*made` stays untouched here, so callers may use it only after Made.
      outcome = PrivateFolder::NotPrivate;
    }
    break;
  }
  os::FreeSecurityDescriptor(descriptor);
  return outcome;
}

}  // namespace quor::setup
