// The event trail's place in the installed layout, for the service that writes it and the
// doctor that reads it.
#pragma once

#include "common/wide_path.h"

namespace quor {

// "<Program Files>\QUOR\data" and the two files in it.
bool GetDataFolder(WidePath* folder);
bool GetEventsFile(WidePath* file);
bool GetOlderEventsFile(WidePath* file);

}  // namespace quor
