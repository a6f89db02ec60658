// The installation: the registry value, the layout under Program Files and the trust of every
// object the service's client check judges, each explained as the trust check itself saw it.
#include <string>

#include "common/unique_handle.h"
#include "doctor/doctor.h"
#include "doctor/individual_accounts.h"
#include "os/client_os.h"
#include "os/security.h"
#include "trust/client_identity.h"
#include "trust/install_dir.h"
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
    NoteIndividualAccounts(result, std::string(role) + " " + Location(path), path.c_str());
  } else if (why.fault == TrustFault::SecurityUnreadable && why.error == 5) {
    result->Note(Verdict::CannotCheck, line + " (needs administrator rights to read)");
  } else if (why.fault == TrustFault::Missing) {
    result->Note(Verdict::Fail, line, "reinstall QUOR: the installed layout is incomplete");
  } else {
    result->Note(Verdict::Fail, line, kTrustFix);
  }
  return trusted;
}

struct AncestorWalk {
  CheckResult* result;
  const char* below;  // "the product folder"
  Verdict verdict;    // of an untrusted folder
  bool trusted;
};

// The folders above an installation, judged by the rule --check-install-dir applies before
// anything is installed there: one that others may change lets them move the folder below
// aside and put their own in its place. Each untrusted one is named; the walk goes on.
bool JudgeAncestor(const char16_t* folder, bool known, TrustMode mode, void* context) {
  auto* walk = static_cast<AncestorWalk*>(context);
  const std::string what =
      std::string("folder above ") + walk->below + " " + Utf8Text(folder) + ": ";
  TrustReason why;
  if (known && IsPathTrusted(folder, true, mode, &why)) {
    walk->result->Detail(what + "trusted");
    return true;
  }
  walk->trusted = false;
  if (!known) {
    walk->result->Note(Verdict::CannotCheck, what + "whether it exists cannot be told");
  } else if (why.fault == TrustFault::SecurityUnreadable && why.error == 5) {
    walk->result->Note(Verdict::CannotCheck,
                       what + ExplainTrust(why, true) + " (needs administrator rights to read)");
  } else {
    walk->result->Note(walk->verdict, what + ExplainTrust(why, true),
                       "an administrator removes the rights of other accounts to change " +
                           Utf8Text(folder) +
                           " (icacls), then reinstalls QUOR: what lies below may have been "
                           "replaced");
  }
  return true;
}

bool JudgeAncestors(CheckResult* result, const WidePath& path, const char* below, Verdict verdict) {
  AncestorWalk walk{result, below, verdict, true};
  if (!VisitAncestors(path.c_str(), JudgeAncestor, &walk)) {
    result->Note(Verdict::CannotCheck,
                 std::string("the folders above ") + below + " cannot be walked");
    return false;
  }
  return walk.trusted;
}

// The geo lists the core reads at its first geo rule: an empty one passes the trust rule but
// fails every tunnel whose configuration routes by country or site.
void CheckGeoList(CheckResult* result, const WidePath& file, const char16_t* name) {
  UniqueHandle opened(os::OpenFileForReading(file.c_str()));
  uint64_t size = 0;
  if (!opened.valid() || !os::QueryFileSize(opened.get(), &size)) {
    result->Note(Verdict::CannotCheck, Utf8Text(name) + ": its size cannot be read (error " +
                                           std::to_string(os::LastError()) + ")");
    return;
  }
  if (size == 0) {
    result->Note(Verdict::Warn,
                 "resource file " + Location(file) +
                     " is empty: the core fails at the first rule that routes by it",
                 "reinstall QUOR (an administrator repairs it from Apps & features or runs the "
                 "installer again)");
  }
}

// What --identify runs: the worker image and the core library it loads beside it.
bool IsRunByIdentify(const char16_t* name) {
  const std::u16string file(name);
  return file == kWorkerImageName || file == u"quorcore.dll";
}

bool IsGeoList(const char16_t* name) {
  const std::u16string file(name);
  return file == u"geoip.dat" || file == u"geosite.dat";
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
  const WidePath folder_of_product = folder;
  bool runnable = Judge(&result, "product folder", folder, true);
  // The worker is not run either when a folder above could have been swapped meanwhile.
  runnable = JudgeAncestors(&result, folder, "the product folder", Verdict::Fail) && runnable;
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
      if (IsGeoList(name) && trusted) CheckGeoList(&result, file, name);
    } else {
      if (IsRunByIdentify(name)) runnable = false;
      result.Note(Verdict::Fail, "resource file " + Utf8Text(name) + ": path too long",
                  "install QUOR under a shorter Program Files path");
    }
  }

  walk->worker_runnable = runnable;

  WidePath install;
  uint32_t status = 0;
  const InstallDirSource source = ReadInstallationFolder(&install, &status);
  switch (source) {
    case InstallDirSource::Default:
    case InstallDirSource::Registry: {
      CompareWithLibrary(&result, *walk, "installation folder", install,
                         walk->installation.install_folder);
      if (source == InstallDirSource::Default) {
        result.Detail(
            "HKLM\\SOFTWARE\\QUOR InstallDir absent: the product folder is the "
            "installation folder");
      } else if (!SamePath(folder_of_product,
                           reinterpret_cast<const QUOR_WCHAR*>(install.c_str()))) {
        // The service names its client by path: a folder above that others may change lets
        // them move the real quor.exe aside, start their own from its path and put the real
        // one back before it connects. So FAIL, as for the product folder.
        JudgeAncestors(&result, install, "the installation folder", Verdict::Fail);
      }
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
  result.Conclude(std::string(source == InstallDirSource::Default
                                  ? "InstallDir absent, so the default folder (the product "
                                    "folder) was used; "
                                  : "the registry value, ") +
                  "the layout, the folders above them and every object the client check judges "
                  "are trusted");
  return result;
}

}  // namespace quor::doctor
