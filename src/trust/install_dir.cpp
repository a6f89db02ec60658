#include "trust/install_dir.h"

#include "app/exit_codes.h"
#include "app/messages.h"

namespace quor {

// Not built yet: answer "not available" so that callers see a defined failure.
int CheckInstallDir() {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

int CreateInstallDir() {
  WriteError(kMessageNotAvailable);
  return EX_SOFTWARE;
}

}  // namespace quor
