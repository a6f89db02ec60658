// The service's event trail: <product folder>\data\events.log, one line per event (see
// common/event_line.h), kept by the service alone. The data folder is created with a DACL that
// gives SYSTEM and Administrators everything and nobody else anything; before the file is
// opened (at the start, at each rotation and after a failed write) the product folder, the data
// folder and the file must pass the trust rule, or nothing is written. At 1 MiB the file
// becomes events.1.log (replacing the older one), so the trail takes at most 2 MiB. Writing
// never fails anything else: a failed write loses that event and the next one tries again.
// Used on the service thread only.
#pragma once

#include <cstdint>

#include "common/event_line.h"
#include "common/wide_path.h"
#include "protocol/event_trail_files.h"
#include "trust/trail_files.h"

namespace quor {

// Whether this build keeps a trail and reports to the Event Log at all. Always true in the
// shipped worker; only a benchmark fixture variant links a definition that answers false.
bool EventTrailEnabled();

// Starts the trail for this service run (the data folder is created when missing) and closes
// it. Recording outside these two is ignored.
void OpenEventTrail();
void CloseEventTrail();

// Appends the line with the current UTC time in one write. Keeps the caller's last error.
void RecordEvent(const EventLine& line);

}  // namespace quor
