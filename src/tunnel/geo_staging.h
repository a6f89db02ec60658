// The run's private copy of the geo data: a folder only the system and administrators can
// reach, holding the geoip.dat and geosite.dat the core is pointed at.
#pragma once

#include <cstdint>

#include "common/worker_session.h"

namespace quor {

inline constexpr char16_t kStagingFolderSddl[] = u"O:BAD:P(A;OICI;GA;;;SY)(A;OICI;GA;;;BA)";
inline constexpr uint32_t kStagingChunkSize = 65536;

struct GeoSizes {
  uint32_t geoip = 0;
  uint32_t geosite = 0;
};

// With both sizes 0 nothing is created. Otherwise creates <resources>\.quor-geo-<token> (an
// existing one fails and is left alone), records it in the session, then for each file writes
// the payload from the pipe in chunks, or copies the installed file when its size is 0 and
// gives the copy a received file's attributes (temporary, never read-only).
bool StageGeoData(WorkerSession* session, const GeoSizes& sizes, uint64_t deadline);

// Deletes both file names in the staging folder (clearing a read-only attribute a copy may
// still carry), then the folder; results are ignored.
void RemoveStagingFolder(const WorkerSession& session);

}  // namespace quor
