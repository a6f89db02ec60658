// Its own translation unit, so that a benchmark fixture can link another definition in its
// place; the shipped worker has no way to turn the trail off.
#include "service/event_trail.h"

namespace quor {

bool EventTrailEnabled() {
  return true;
}

}  // namespace quor
