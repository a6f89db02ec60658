#include "trust/install_layout.h"

#include "os/known_folders.h"
#include "os/module.h"
#include "trust/path_trust.h"
#include "trust/same_file.h"

namespace quor {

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
  path->Clear();
  return path->Append(folder.c_str(), folder.size()) && path->Append(u'\\') && path->Append(name);
}

bool VerifyResourceLayout(WidePath* resources_folder) {
  if (!GetProductFolder(resources_folder)) return false;
  if (!IsPathTrusted(resources_folder->c_str(), true, TrustMode::Object)) return false;
  for (const char16_t* level : kResourceLevels) {
    if (!resources_folder->Append(level)) return false;
    if (!IsPathTrusted(resources_folder->c_str(), true, TrustMode::Object)) return false;
  }
  WidePath file;
  for (const char16_t* name : kResourceFiles) {
    if (!ComposeChildPath(*resources_folder, name, &file)) return false;
    if (!IsPathTrusted(file.c_str(), false, TrustMode::Object)) return false;
  }
  return true;
}

bool VerifySelfLocation(WidePath* resources_folder) {
  WidePath own_path;
  uint32_t length = os::GetOwnModulePath(own_path.data(), kMaxPath);
  if (!VerifyResourceLayout(resources_folder)) return false;
  // A path that fills the buffer was cut short.
  if (length == 0 || !own_path.AdoptFilled(length)) return false;
  WidePath worker_image;
  if (!ComposeChildPath(*resources_folder, kWorkerImageName, &worker_image)) return false;
  return IsSameFile(own_path.c_str(), worker_image.c_str());
}

}  // namespace quor
