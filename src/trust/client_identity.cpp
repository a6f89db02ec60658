#include "trust/client_identity.h"

#include "os/files.h"
#include "os/object_wait.h"
#include "os/process.h"
#include "os/registry.h"
#include "trust/folder_path.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/same_file.h"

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
  if (!IsAcceptableFolderPath(folder->c_str(), folder->size())) return InstallDirSource::Refused;
  return InstallDirSource::Registry;
}

bool VerifyClientImage(WorkerSession* session, const char16_t* image_path) {
  WidePath resources_folder;
  if (!VerifySelfLocation(&resources_folder)) return false;

  WidePath install_folder;
  InstallDirSource source = ReadInstallationFolder(&install_folder);
  if (source != InstallDirSource::Default && source != InstallDirSource::Registry) return false;
  if (!IsPathTrusted(install_folder.c_str(), true, TrustMode::Object)) return false;

  WidePath client_image;
  if (!ComposeChildPath(install_folder, kClientImageName, &client_image)) return false;
  if (!IsSameFile(image_path, client_image.c_str())) return false;
  if (!IsPathTrusted(client_image.c_str(), false, TrustMode::Object)) return false;

  session->resourcesFolder.Clear();
  if (!session->resourcesFolder.Append(resources_folder.c_str(), resources_folder.size())) {
    return false;
  }
  return os::SetCurrentFolder(session->resourcesFolder.c_str());
}

bool VerifyClientProcess(WorkerSession* session, os::Handle process) {
  if (!os::IsValid(process) || os::PollObject(process) != os::kWaitTimeout) return false;
  WidePath image_path;
  uint32_t size = kMaxPath;
  if (!os::QueryProcessImageName(process, image_path.data(), &size) ||
      !image_path.AdoptFilled(size)) {
    return false;
  }
  return VerifyClientImage(session, image_path.c_str());
}

}  // namespace quor
