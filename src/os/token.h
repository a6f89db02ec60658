// The worker's own access token, as the launch handshakes judge it: who it runs as and whether
// it is elevated.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

// TokenUser is read into a buffer of this size: the record and a SID of up to 15
// sub-authorities, far more than any account SID has.
inline constexpr uint32_t kTokenUserBufferSize = 88;
inline constexpr uint32_t kMaxSidSize = 68;

// OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY); kNoHandle on failure.
Handle OpenOwnToken();

// GetTokenInformation(TokenUser) into kTokenUserBufferSize bytes; the user SID's bytes are
// copied to `sid` (at least kMaxSidSize bytes) and their count to `*sid_size`.
bool QueryTokenUserSid(Handle token, uint8_t* sid, uint32_t* sid_size);

// GetTokenInformation(TokenElevation): TokenIsElevated, 4 bytes.
bool QueryTokenElevation(Handle token, uint32_t* elevated);

// Whether `sid` is the account the system itself runs as (IsWellKnownSid with
// WinLocalSystemSid). The only judgement of an account the seam makes; kept in a file of its
// own so that a test build can swap it and nothing else.
bool IsSystemAccountSid(const uint8_t* sid);

}  // namespace quor::os
