/*
 * Works out the installation folder from the registry, falling back to the product folder under
 * Program Files only when the value is absent or empty. Each function rebuilds its path in the
 * caller's buffer, and the text there counts only when the result is a success.
 */
#include "trust/install_location.h"

#include "os/known_folders.h"
#include "os/registry.h"
#include "os/types.h"
#include "trust/folder_path.h"

namespace quor {
namespace {

constexpr uint32_t kInstallDirBytes = 520;

}  // namespace

InstallDirSource ReadInstallationFolder(WidePath* folder, uint32_t* registry_status) {
  static_assert(kInstallDirBytes == kMaxPath * sizeof(char16_t), "260 units with the NUL");
  folder->Clear();
  uint32_t size = kInstallDirBytes;
  uint32_t status = os::RegGetString(kInstallDirKey, kInstallDirValue, folder->data(), &size);
  if (registry_status != nullptr) *registry_status = status;

  std::size_t length = 0;
  if (status == os::kErrorSuccess) {
    // The value ends at its first NUL; RegGetValueW guarantees one inside the buffer.
    while (length < kMaxPath && folder->data()[length] != 0) ++length;
    if (!folder->AdoptFilled(length)) return InstallDirSource::Refused;
  } else if (status != os::kErrorFileNotFound) {
    folder->Clear();
    return InstallDirSource::Refused;
  }
  if (status == os::kErrorFileNotFound || length == 0) {
    return GetProductFolder(folder) ? InstallDirSource::Default : InstallDirSource::Unavailable;
  }
  TrimTrailingBackslashes(folder);
  // Trimming comes first, so "D:\Apps\" passes as "D:\Apps", while "D:\" keeps its 3 units and
  // falls short of the 4 the rule asks for.
  if (!IsAcceptableFolderPath(folder->c_str(), folder->size())) return InstallDirSource::Refused;
  return InstallDirSource::Registry;
}

bool GetProductFolder(WidePath* folder) {
  folder->Clear();
  uint32_t length = 0;
  if (!os::GetKnownFolderPath(os::KnownFolder::ProgramFiles, folder->data(), kMaxPath, &length) ||
      !folder->AdoptFilled(length)) {
    folder->Clear();
    return false;
  }
  return folder->Append(kProductFolderName);
}

bool ComposeChildPath(const WidePath& folder, const char16_t* name, WidePath* path) {
  // Cleared before `folder` is read, so `path` must not be the same object as `folder`.
  path->Clear();
  return path->Append(folder.c_str(), folder.size()) && path->Append(u'\\') && path->Append(name);
}

}  // namespace quor
