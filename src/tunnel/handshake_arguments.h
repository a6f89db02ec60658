// The launch arguments of the two tunnel modes, as pure parsers: they judge text only and
// touch no handle.
#pragma once

#include <cstdint>

#include "common/worker_session.h"
#include "protocol/pipe_names.h"

namespace quor {

// "<pid>:<32 hex>": 1 to 10 decimal digits (leading zeros allowed; a value past 32 bits
// saturates) naming a process id of 4 to 4294967294, then exactly 32 characters of
// "0123456789abcdef". On success `*hex` points at the 32 characters inside `argument`.
bool ParseClientPipeArgument(const char* argument, uint32_t* process_id, const char** hex);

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
