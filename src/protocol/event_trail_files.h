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
// While a rotation cannot be made (a reader holds the file without FILE_SHARE_DELETE),
// events.log grows past the limit up to this and no further, so that with events.1.log (an
// earlier events.log, so never larger) the trail takes at most 4 MiB on disk.
inline constexpr uint64_t kEventsFileHardCap = 2 * 1024 * 1024;
// The most the lines about clients (client, client-denied-repeated) take of one file, so that
// connections alone never fill it: only the service's own lines make it rotate.
inline constexpr uint64_t kClientLinesShare = kEventsFileLimit / 2;
// Owned by Administrators, protected from inheritance; OICI so that the files inside get the
// same.
inline constexpr char16_t kDataFolderSddl[] = u"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
// What the service gives each trail file it creates: the same, set on the file itself rather
// than left to inheritance (Wine, for one, gives a new file no inherited DACL).
inline constexpr char16_t kEventsFileSddl[] = u"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

}  // namespace quor
