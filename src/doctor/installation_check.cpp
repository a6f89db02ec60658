// The installation: the registry value, the layout under Program Files and the trust of every
// object the service's client check judges, each explained as the trust check itself saw it.
#include <string>

#include "doctor/doctor.h"
#include "os/security.h"
#include "trust/client_identity.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

const char kTrustFix[] =
    "an administrator reinstalls QUOR, or resets the object's owner to Administrators and "
    "removes the write rights of other accounts (icacls)";

std::string Location(const WidePath& path) {
  return Utf8Text(path.c_str());
}

// The same folder, ignoring letter case and trailing backslashes, which the worker's checks
// drop from the registry value as well.
bool SamePath(const WidePath& ours, const QUOR_WCHAR* theirs) {
  const auto* text = reinterpret_cast<const char16_t*>(theirs);
  std::size_t length = std::char_traits<char16_t>::length(text);
  while (length > 3 && text[length - 1] == u'\\') --length;
  return os::EqualIgnoringCase(ours.c_str(), ours.size(), text, length);
}

// Clients find the installation through the client library; it must find what the worker's
// own checks judge.
void CompareWithLibrary(CheckResult* result, const Walk& walk, const char* what,
                        const WidePath& ours, const QUOR_WCHAR* theirs) {
  if (!walk.located || SamePath(ours, theirs)) return;
  result->Note(Verdict::Warn,
               std::string("the client library locates the ") + what + " at " +
                   Utf8Text(reinterpret_cast<const char16_t*>(theirs)) +
                   ", the worker's checks at " + Location(ours),
               "report this to the QUOR developers: the client library and the worker disagree");
}

// One object, judged by the worker's own rule; its explanation becomes the detail. True when
// it is trusted.
bool Judge(CheckResult* result, const char* role, const WidePath& path, bool directory) {
  TrustReason why;
  bool trusted = IsPathTrusted(path.c_str(), directory, TrustMode::Object, &why);
  std::string line = std::string(role) + " " + Location(path) + ": " + ExplainTrust(why, directory);
  if (trusted) {
    result->Detail(line);
  } else if (why.fault == TrustFault::SecurityUnreadable && why.error == 5) {
    result->Note(Verdict::CannotCheck, line + " (needs administrator rights to read)");
  } else if (why.fault == TrustFault::Missing) {
    result->Note(Verdict::Fail, line, "reinstall QUOR: the installed layout is incomplete");
  } else {
    result->Note(Verdict::Fail, line, kTrustFix);
  }
  return trusted;
}

// What --identify runs: the worker image and the core library it loads beside it.
bool IsRunByIdentify(const char16_t* name) {
  const std::u16string file(name);
  return file == kWorkerImageName || file == u"quorcore.dll";
}

}  // namespace

CheckResult CheckInstallation(Walk* walk) {
  CheckResult result;
  result.id = "installation";
  WidePath folder;
  if (!GetProductFolder(&folder)) {
    result.Note(Verdict::CannotCheck, "the Program Files folder cannot be obtained");
    return result;
  }
  // The core check runs the worker only when nobody but administrators could have changed
  // what it runs: the folders above it, the worker and the core library.
  bool runnable = Judge(&result, "product folder", folder, true);
  bool formed = true;
  for (const char16_t* level : kResourceLevels) {
    formed = formed && folder.Append(level);
    if (formed) runnable = Judge(&result, "resources level", folder, true) && runnable;
  }
  if (!formed) {
    result.Note(Verdict::Fail, "the resources folder's path is too long",
                "install QUOR under a shorter Program Files path");
    return result;
  }
  walk->resources_folder = folder;
  CompareWithLibrary(&result, *walk, "resources folder", folder,
                     walk->installation.resources_folder);
  WidePath file;
  for (const char16_t* name : kResourceFiles) {
    if (ComposeChildPath(folder, name, &file)) {
      bool trusted = Judge(&result, "resource file", file, false);
      if (IsRunByIdentify(name)) runnable = runnable && trusted;
    } else {
      if (IsRunByIdentify(name)) runnable = false;
      result.Note(Verdict::Fail, "resource file " + Utf8Text(name) + ": path too long",
                  "install QUOR under a shorter Program Files path");
    }
  }

  walk->worker_runnable = runnable;

  WidePath install;
  uint32_t status = 0;
  switch (ReadInstallationFolder(&install, &status)) {
    case InstallDirSource::Default:
    case InstallDirSource::Registry: {
      CompareWithLibrary(&result, *walk, "installation folder", install,
                         walk->installation.install_folder);
      Judge(&result, "installation folder", install, true);
      WidePath client;
      if (ComposeChildPath(install, kClientImageName, &client)) {
        Judge(&result, "client image", client, false);
      } else {
        result.Note(Verdict::Fail, "client image quor.exe: path too long",
                    "reinstall QUOR into a shorter installation folder");
      }
      break;
    }
    case InstallDirSource::Refused:
      if (status == 5) {
        result.Note(Verdict::CannotCheck,
                    "HKLM\\SOFTWARE\\QUOR InstallDir cannot be read (access denied)");
      } else {
        result.Note(Verdict::Fail,
                    "HKLM\\SOFTWARE\\QUOR InstallDir refused (" +
                        (status == 0 ? std::string("not an acceptable local folder path")
                                     : "registry error " + std::to_string(status)) +
                        "): the service admits no client",
                    "reinstall QUOR: the installer writes InstallDir as a string naming a local "
                    "folder (C:\\...)");
      }
      break;
    case InstallDirSource::Unavailable:
      result.Note(Verdict::CannotCheck, "the Program Files folder cannot be obtained");
      break;
  }
  result.Conclude(
      "the registry value, the layout and every object the client check judges are "
      "trusted");
  return result;
}

}  // namespace quor::doctor
