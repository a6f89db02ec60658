/*
 * Decides whether a process image is the installed client and, if so, points the session and the
 * current directory at the resources folder. VerifyClientProcess turns a live process handle into
 * an image path for VerifyClientImage, which checks the worker's own layout, then the installation
 * folder, then the image. The first failed check ends the run with false.
 */
#include "trust/client_identity.h"

#include <utility>

#include "os/files.h"
#include "os/object_wait.h"
#include "os/process.h"
#include "os/registry.h"
#include "trust/folder_path.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/same_file.h"
#include "trust/trust_explanation.h"

namespace quor {
namespace {

bool Refuse(std::string* refusal, std::string why) {
  if (refusal != nullptr) *refusal = std::move(why);
  return false;
}

}  // namespace

bool VerifyClientImage(WorkerSession* session, const char16_t* image_path, std::string* refusal) {
  WidePath resources_folder;
  if (!VerifySelfLocation(&resources_folder, refusal)) return false;

  WidePath install_folder;
  InstallDirSource source = ReadInstallationFolder(&install_folder);
  if (source != InstallDirSource::Default && source != InstallDirSource::Registry) {
    return Refuse(refusal, "the installation folder in the registry is refused");
  }
  // The default folder and one named by the registry are judged alike, so naming a folder there
  // does not make it trusted.
  if (!IsPathTrustedExplained(install_folder.c_str(), true, TrustMode::Object, refusal)) {
    return false;
  }

  WidePath client_image;
  if (!ComposeChildPath(install_folder, kClientImageName, &client_image)) {
    return Refuse(refusal, "installation path too long");
  }
  if (!IsSameFile(image_path, client_image.c_str())) {
    return Refuse(refusal, "image is not " + Utf8Text(client_image.c_str()));
  }
  if (!IsPathTrustedExplained(client_image.c_str(), false, TrustMode::Object, refusal)) {
    return false;
  }

  // The session and the current directory change only from here on, so an image that fails a check
  // leaves both as they were.
  session->resourcesFolder.Clear();
  if (!session->resourcesFolder.Append(resources_folder.c_str(), resources_folder.size())) {
    return Refuse(refusal, "resources path too long");
  }
  if (!os::SetCurrentFolder(session->resourcesFolder.c_str())) {
    return Refuse(refusal, "cannot enter the resources folder");
  }
  return true;
}

bool VerifyClientProcess(WorkerSession* session, os::Handle process, WidePath* image,
                         std::string* refusal) {
  // A running process is not signalled, so its poll times out; any other answer, a failed wait
  // included, counts as ended.
  if (!os::IsValid(process) || os::PollObject(process) != os::kWaitTimeout) {
    return Refuse(refusal, "the process has ended");
  }
  WidePath image_path;
  uint32_t size = kMaxPath;
  if (!os::QueryProcessImageName(process, image_path.data(), &size) ||
      !image_path.AdoptFilled(size)) {
    return Refuse(refusal, "image path unreadable");
  }
  // Copied out before the check, so the caller can name the image even when it is refused.
  if (image != nullptr) *image = image_path;
  return VerifyClientImage(session, image_path.c_str(), refusal);
}

}  // namespace quor
