// netapi32's one call, in a file of its own: the client library links the rest of the security
// seam, and must not import netapi32.dll, which is no KnownDLL.
#include "os/security.h"
#include "os/win32.h"

#include <lm.h>

namespace quor::os {

uint32_t VisitUserLocalGroups(const char16_t* account, uint32_t flags, GroupVisitor visit,
                              void* context) {
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  NET_API_STATUS status = ::NetUserGetLocalGroups(nullptr, Wide(account), 0, flags, &buffer,
                                                  MAX_PREFERRED_LENGTH, &read, &total);
  if (status == NERR_Success && buffer != nullptr) {
    const auto* groups = reinterpret_cast<const LOCALGROUP_USERS_INFO_0*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      if (visit(reinterpret_cast<const char16_t*>(groups[i].lgrui0_name), context)) break;
    }
  }
  if (buffer != nullptr) ::NetApiBufferFree(buffer);
  return status;
}

}  // namespace quor::os
