/*
 * Composes the trail's paths from a freshly read product folder, without checking existence or
 * trust; after false the output may be untouched or partial and must not be used.
 */
#include "trust/trail_files.h"

#include "protocol/event_trail_files.h"
#include "trust/install_layout.h"

namespace quor {

bool GetDataFolder(WidePath* folder) {
  WidePath product;
  return GetProductFolder(&product) && ComposeChildPath(product, kDataFolderName, folder);
}

bool GetEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kEventsFileName, file);
}

bool GetOlderEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kOlderEventsFileName, file);
}

}  // namespace quor
