// Installer modes that judge or create an installation folder only administrators can change.
// Both read their folder argument from the process's wide command line.
#pragma once

namespace quor {

int CheckInstallDir();
int CreateInstallDir();

}  // namespace quor
