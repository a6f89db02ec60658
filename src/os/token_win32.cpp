/*
 * Opens the process's own token and reads its user SID and elevation. Both queries zero their
 * result before asking, so a failure leaves no stale value behind. The caller closes the token
 * handle.
 */
#include <cstring>

#include "os/token.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenOwnToken() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return kNoHandle;
  return FromWin32(token);
}

bool QueryTokenUserSid(Handle token, uint8_t* sid, uint32_t* sid_size) {
  *sid_size = 0;
  alignas(TOKEN_USER) uint8_t buffer[kTokenUserBufferSize];
  DWORD needed = 0;
  if (!::GetTokenInformation(ToWin32(token), TokenUser, buffer, sizeof buffer, &needed)) {
    return false;
  }
  PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
  if (!::IsValidSid(user)) return false;
  DWORD length = ::GetLengthSid(user);
  // The limit of 68 is 8 bytes plus 15 sub-authorities of 4, the room the caller guarantees in
  // `sid`.
  if (length > kMaxSidSize) return false;
  // The SID lies inside the local `buffer`, so its bytes must be copied out.
  std::memcpy(sid, user, length);
  *sid_size = length;
  return true;
}

bool QueryTokenElevation(Handle token, uint32_t* elevated) {
  *elevated = 0;
  TOKEN_ELEVATION elevation{};
  DWORD needed = 0;
  if (!::GetTokenInformation(ToWin32(token), TokenElevation, &elevation, sizeof elevation,
                             &needed)) {
    return false;
  }
  *elevated = elevation.TokenIsElevated;
  return true;
}

}  // namespace quor::os
