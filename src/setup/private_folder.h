// The folder the installation-folder check runs its copy of the worker from: a new folder under
// the temporary folder (C:\Windows\Temp under a deployment tool, where users may create folders
// and guess names), under a random name, made for the system and administrators only, and
// judged once made. Over the OS seam, so the native tests drive it.
#pragma once

#include "common/wide_path.h"

namespace quor::setup {

inline constexpr char16_t kPrivateFolderSddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
inline constexpr int kPrivateFolderAttempts = 8;

enum class PrivateFolder {
  Made,        // `*made` is the folder
  NotPrivate,  // made, but it is not what was asked for (a link, another owner, a DACL that
               // lets others change it): left alone, since it may not be ours to remove
  Failed,      // no folder could be made (or no random name drawn)
};

// `temp` is the temporary folder, with or without its trailing backslash. A name already taken
// is passed over for the next random one.
PrivateFolder MakePrivateFolder(const char16_t* temp, WidePath* made);

}  // namespace quor::setup
