// Installer modes that judge or create an installation folder only administrators can change.
// Both read their folder argument from the process's wide command line and return exit code 0
// (acceptable, or created) or 1 (refused, or failed).
#pragma once

#include "common/wide_path.h"

namespace quor {

// Prints nothing on acceptance, one verdict line on standard output on refusal.
int CheckInstallDir();
// Prints nothing.
int CreateInstallDir();

// The folder argument (the command line must hold exactly program, mode and folder), shorter
// than 260 units, with trailing backslashes removed down to a drive root's own.
bool GetPathArgument(WidePath* path);

// Every existing folder above `path`, from the nearest upwards, passes the trust rule: as an
// ancestor, or as a drive root for the root. Missing folders are not judged.
bool AncestorsTrusted(const char16_t* path);

// The folder lists nothing but "." and "..".
bool IsDirectoryEmpty(const char16_t* path);

// The descriptor of every folder CreateInstallDir creates: owner Administrators, a protected
// DACL with full access for LocalSystem and Administrators and read and execute for Users, all
// inherited by files and subfolders.
inline constexpr char16_t kInstallDirSddl[] =
    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace quor
