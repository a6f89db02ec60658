// Installer modes that judge or create an installation folder only administrators can change.
// Both read their folder argument from the process's wide command line and return exit code 0
// (acceptable, or created) or 1 (refused, or failed).
#pragma once

#include "common/wide_path.h"
#include "trust/dacl.h"

namespace quor {

// Prints nothing on acceptance, one verdict line on standard output on refusal.
int CheckInstallDir();
// Prints nothing.
int CreateInstallDir();
// The same for a folder given directly (the package's custom actions run it in msiexec's own
// process); trailing backslashes are removed first.
int CreateInstallDirAt(WidePath path);

// The folder argument (the command line must hold exactly program, mode and folder), shorter
// than 260 units, with trailing backslashes removed down to a drive root's own.
bool GetPathArgument(WidePath* path);

// Every existing folder above `path`, from the nearest upwards, passes the trust rule: as an
// ancestor, or as a drive root for the root. Missing folders are not judged.
bool AncestorsTrusted(const char16_t* path);

// The walk AncestorsTrusted makes, for callers that say why: `visit` gets each folder above
// `path` that exists (`known`) or whose existence could not be told (not `known`: a refusal),
// nearest first, with the mode it is judged in, and stops the walk by answering false. False
// when it was stopped or `path` does not fit.
using AncestorVisitor = bool (*)(const char16_t* folder, bool known, TrustMode mode, void* context);
bool VisitAncestors(const char16_t* path, AncestorVisitor visit, void* context);

// The folder lists nothing but "." and "..".
bool IsDirectoryEmpty(const char16_t* path);

// The descriptor of every folder CreateInstallDir creates: owner Administrators, a protected
// DACL with full access for LocalSystem and Administrators and read and execute for Users, all
// inherited by files and subfolders.
inline constexpr char16_t kInstallDirSddl[] =
    u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

}  // namespace quor
