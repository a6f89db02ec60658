// Unnamed manual-reset events with default security.
#pragma once

#include "os/types.h"

namespace quor::os {

// CreateEventW(NULL, TRUE, FALSE, NULL); kNoHandle on failure.
Handle CreateManualResetEvent();

// SetEvent.
bool SignalEvent(Handle event);

}  // namespace quor::os
