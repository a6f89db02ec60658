// The launch arguments of the two tunnel modes, as pure parsers: they judge text only and
// touch no handle. Version 1's, which its client formats, is shared in protocol/worker_modes.h.
#pragma once

#include <cstdint>

#include "common/worker_session.h"
#include "protocol/pipe_names.h"
#include "protocol/worker_modes.h"

namespace quor {

struct HandoffHandleValues {
  uint64_t pipe = 0;
  uint64_t process = 0;
  uint64_t event = 0;
};

// "<pipe>:<process>:<event>": three decimal numbers of 1 to 10 digits, no leading zero, each
// 1 to 4294967295 and a multiple of 4 (handle values), then pairwise different.
bool ParseServiceHandoffArgument(const char* argument, HandoffHandleValues* values);

// The version 2 session token, "%08lx%024llx" of the process id and the tick count.
bool FormatServiceSessionToken(uint32_t process_id, uint64_t tick_count,
                               BoundedText<char, kSessionTokenLength + 1>* token);

}  // namespace quor
