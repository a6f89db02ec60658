// Holds the message table windmc compiled to the ids the service reports with: an id or a
// category changed on one side only fails the Windows build.
#include <windows.h>

#include "protocol/event_log_source.h"
#include "quor-worker-events.h"

namespace quor {
namespace {

// The whole 32-bit value is compared, not just the low code part, so a message whose upper bits
// change no longer matches either. Being constexpr, it can run inside static_assert and costs
// nothing at run time.
constexpr bool Same(EventId id, DWORD message) {
  return static_cast<DWORD>(id) == message;
}
constexpr bool Same(EventCategory category, DWORD message) {
  return static_cast<DWORD>(category) == message;
}

static_assert(Same(EventCategory::Service, QUOR_CATEGORY_SERVICE));
static_assert(Same(EventCategory::Clients, QUOR_CATEGORY_CLIENTS));
static_assert(Same(EventCategory::Workers, QUOR_CATEGORY_WORKERS));
static_assert(Same(EventCategory::KillSwitch, QUOR_CATEGORY_KILL_SWITCH));
static_assert(Same(EventCategory::Trail, QUOR_CATEGORY_TRAIL));
// Trail stands for the highest category here: with five categories numbered 1 to 5, both sides are
// 5. A category added after Trail must take its place in this line.
static_assert(kEventCategoryCount == QUOR_CATEGORY_TRAIL, "categories are 1..count");
// The pairs are listed by hand, so a new event is checked only once it has a line of its own here.
static_assert(Same(EventId::ServiceStarted, QUOR_EVENT_SERVICE_STARTED));
static_assert(Same(EventId::ServiceStopped, QUOR_EVENT_SERVICE_STOPPED));
static_assert(Same(EventId::ClientDenied, QUOR_EVENT_CLIENT_DENIED));
static_assert(Same(EventId::ClientDeniedRepeated, QUOR_EVENT_CLIENT_DENIED_REPEATED));
static_assert(Same(EventId::WorkerFailed, QUOR_EVENT_WORKER_FAILED));
static_assert(Same(EventId::KillSwitchSet, QUOR_EVENT_KILL_SWITCH_SET));
static_assert(Same(EventId::KillSwitchLifted, QUOR_EVENT_KILL_SWITCH_LIFTED));
static_assert(Same(EventId::ListenerError, QUOR_EVENT_LISTENER_ERROR));
static_assert(Same(EventId::TrailUntrusted, QUOR_EVENT_TRAIL_UNTRUSTED));
static_assert(Same(EventId::TrailRotationFailed, QUOR_EVENT_TRAIL_ROTATION_FAILED));

}  // namespace
}  // namespace quor
