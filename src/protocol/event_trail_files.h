// Where the service keeps its event trail and how it protects it: what the service writes and
// quor-doctor reads. The line format is common/event_line.h.
#pragma once

#include <cstdint>

namespace quor {

// <product folder>\data\events.log, and events.1.log after a rotation.
inline constexpr char16_t kDataFolderName[] = u"data";
inline constexpr char16_t kEventsFileName[] = u"events.log";
inline constexpr char16_t kOlderEventsFileName[] = u"events.1.log";
inline constexpr uint64_t kEventsFileLimit = 1024 * 1024;
// Owned by Administrators, protected from inheritance; OICI so that the files inside get the
// same.
inline constexpr char16_t kDataFolderSddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace quor
