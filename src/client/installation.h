// Where the installed product is: the installation folder from the registry (or the product
// folder), and the worker's resources folder, always under Program Files.
#pragma once

#include "client/client_context.h"

namespace quor::client {

QUOR_RESULT LocateInstallation(QUOR_INSTALLATION* installation, QUOR_STATUS* status);

// <Program Files>\QUOR\app\resources\bin\quor-worker.exe into QUOR_PATH_CAPACITY units.
QUOR_RESULT InstalledWorkerPath(char16_t* path, QUOR_STATUS* status);

}  // namespace quor::client
