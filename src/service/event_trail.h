// The service's event trail: <product folder>\data\events.log, one line per event (see
// common/event_line.h), kept by the service alone. The data folder is created with a DACL that
// gives SYSTEM and Administrators everything and nobody else anything; before the file is
// opened (at the start, at each rotation and after a failed write) the product folder must pass
// the trust rule and the data folder and the file the trail's rule (trust/trail_files.h: no
// reader but trusted ones either), or nothing is written.
//
// Every line carries seq=N, counting from 1 at each OpenEventTrail (whose first event is the
// service's start), taken by every event whether it was written or not; the first line written
// after some were not also carries dropped=N. At 1 MiB the file becomes events.1.log
// (replacing the older one). When that rename fails, one trail-rotation-failed line is written
// and the file grows on, each later event trying the rotation again, up to a hard cap of 2 MiB
// (so the two files take at most 4 MiB), beyond which events are dropped. Lines about clients
// take at most half of a file (kClientLinesShare), beyond which they are dropped: connections
// alone never make the file rotate, so they cannot push out the service's own lines of this
// run or the one before. Writing never fails anything else. Used on the service thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/event_line.h"
#include "common/wide_path.h"
#include "protocol/event_trail_files.h"
#include "service/denial_fold.h"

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

// The same for a line about a client's connection, in the clients' share.
void RecordClientEvent(const EventLine& line);

// A denied client's line, folded by DenialFold (service/denial_fold.h): the first of its kind
// (`image`, `reason`) is written as it is, then at most one "client-denied-repeated count=N
// image=... reason=..." line a minute while they go on. Returns the fold's decision, for any
// other report of the denial to follow the same one (the fold's state lives with the trail's
// run, from OpenEventTrail to CloseEventTrail).
DenialDecision RecordDeniedClient(const EventLine& line, std::u16string_view image,
                                  std::string_view reason);

// The folded denials counted but not yet written, as client-denied-repeated lines: before the
// service's stop is recorded.
void RecordPendingDenials();

}  // namespace quor
