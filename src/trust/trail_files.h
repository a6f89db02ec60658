// The event trail's place in the installed layout, and the rule its folder and files must pass,
// for the service that writes them and the doctor that reads them.
#pragma once

#include <cstdint>

#include "common/wide_path.h"
#include "trust/path_trust.h"

namespace quor {

// "<Program Files>\QUOR\data" and the two files in it.
bool GetDataFolder(WidePath* folder);
bool GetEventsFile(WidePath* file);
bool GetOlderEventsFile(WidePath* file);

// Rights that let a principal read a file or list a folder: FILE_READ_DATA (FILE_LIST_DIRECTORY),
// MAXIMUM_ALLOWED, GENERIC_ALL and GENERIC_READ.
inline constexpr uint32_t kTrailReadRights = 0x92000001;

// The trail's rule for `data`, events.log and events.1.log: the trust rule (TrustMode::Object),
// and no ACE that lets anyone but a trusted principal read (kTrailReadRights), because a core's
// error may quote a configuration. The folder the service makes (kDataFolderSddl) passes; one
// made by hand, restored from a backup or copied by Explorer with Users' read access fails, as
// an UntrustedAce naming the reading ACE. `reason` as for IsPathTrusted.
bool IsTrailPathTrusted(const char16_t* path, bool expect_directory, TrustReason* reason = nullptr);

}  // namespace quor
