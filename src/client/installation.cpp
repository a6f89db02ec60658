#include "client/installation.h"

#include <cstring>

#include "common/bounded_text.h"
#include "os/known_folders.h"
#include "os/registry.h"
#include "trust/install_location.h"

namespace quor::client {
namespace {

using Path = BoundedText<char16_t, QUOR_PATH_CAPACITY>;

void CopyOut(const Path& path, QUOR_WCHAR* out) {
  std::memcpy(out, path.c_str(), (path.size() + 1) * sizeof(char16_t));
}

QUOR_RESULT ResourcesLayout(Path* product, Path* resources, Path* worker, QUOR_STATUS* status) {
  char16_t program_files[QUOR_PATH_CAPACITY];
  uint32_t length = 0;
  if (!os::GetKnownFolderPath(os::KnownFolder::ProgramFiles, program_files, QUOR_PATH_CAPACITY,
                              &length)) {
    return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
  }
  // Each path extends the one before, so one overflow clears fits and skips the rest. With
  // C:\Program Files as the base, product becomes C:\Program Files\QUOR.
  bool fits = product->Append(program_files, length) && product->Append(u"\\QUOR");
  fits = fits && resources->Append(product->c_str()) && resources->Append(u"\\app\\resources\\bin");
  fits = fits && worker->Append(resources->c_str()) && worker->Append(u"\\quor-worker.exe");
  if (!fits) return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  return QUOR_OK;
}

}  // namespace

QUOR_RESULT InstalledWorkerPath(char16_t* path, QUOR_STATUS* status) {
  Path product, resources, worker;
  QUOR_RESULT result = ResourcesLayout(&product, &resources, &worker, status);
  if (result != QUOR_OK) return result;
  std::memcpy(path, worker.c_str(), (worker.size() + 1) * sizeof(char16_t));
  return QUOR_OK;
}

QUOR_RESULT LocateInstallation(QUOR_INSTALLATION* installation, QUOR_STATUS* status) {
  *installation = QUOR_INSTALLATION{};
  Path product, resources, worker;
  QUOR_RESULT result = ResourcesLayout(&product, &resources, &worker, status);
  if (result != QUOR_OK) return result;
  // Copied before the registry is consulted, so these three stay filled in when a later step
  // fails.
  CopyOut(product, installation->product_folder);
  CopyOut(resources, installation->resources_folder);
  CopyOut(worker, installation->worker_path);

  // The worker's own reading, so that the library never names a folder the worker would not.
  WidePath install;
  uint32_t registry = 0;
  switch (ReadInstallationFolder(&install, &registry)) {
    case InstallDirSource::Default:
      break;
    case InstallDirSource::Registry:
      installation->install_folder_from_registry = 1;
      break;
    case InstallDirSource::Unavailable:
      return FinishWithLastError(status, QUOR_SYSTEM_ERROR);
    case InstallDirSource::Refused:
      // Refused covers two cases: a registry error code, passed on as a system error, and a folder
      // that was read but not accepted. The second is still copied out, so the caller can see
      // which folder made the installation invalid.
      if (registry != os::kErrorSuccess) return Finish(status, QUOR_SYSTEM_ERROR, registry);
      std::memcpy(installation->install_folder, install.c_str(),
                  (install.size() + 1) * sizeof(char16_t));
      installation->install_folder_from_registry = 1;
      return Finish(status, QUOR_INSTALLATION_INVALID);
  }
  Path client;
  if (!client.Append(install.c_str()) || !client.Append(u"\\quor.exe")) {
    return Finish(status, QUOR_INVALID_ARGUMENT, 0, QUOR_FAULT_PATH_TOO_LONG);
  }
  // Reached only once the client path fits, so neither field is set when that path is too long.
  std::memcpy(installation->install_folder, install.c_str(),
              (install.size() + 1) * sizeof(char16_t));
  CopyOut(client, installation->client_path);
  return Finish(status, QUOR_OK);
}

}  // namespace quor::client
