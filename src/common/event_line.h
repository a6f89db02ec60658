// One line of the service's event trail, written and read back:
//   <UTC time, ISO 8601 with milliseconds>Z <event> key=value key="quoted value" ...
// UTF-8 throughout. A value with a space, a quote, a backslash, a byte that is not printable
// UTF-8 or a character a viewer would act on is quoted, with \" and \\ inside, \n \r \t for those
// controls, \xHH for every other control byte (below 0x20, and 0x7F) or stray byte, and \uXXXX
// (four lowercase hex digits) for the C1 controls U+0080-U+009F, U+2028, U+2029,
// U+202A-U+202E and U+2066-U+2069. A whole line, its line feed included, is at most 4096
// bytes: a value that would not fit is cut, keeping whole characters from its head (about a
// quarter) and its tail (the rest, where an error's last words are) with "[cut]" between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "os/system_info.h"

namespace quor {

inline constexpr std::size_t kMaxEventLineBytes = 4096;
inline constexpr std::size_t kEventTimeBytes = 24;  // "2026-01-02T03:04:05.678Z"
inline constexpr char kEventValueCutMark[] = "[cut]";
// Kept free in every line for " seq=N dropped=N", which the trail puts after the event's name.
inline constexpr std::size_t kEventTrailFieldBytes = 56;

class EventLine {
 public:
  explicit EventLine(const char* event);
  EventLine& Number(const char* key, uint64_t value);
  // `value` is UTF-8 (any bytes are shown safely).
  EventLine& Text(const char* key, std::string_view value);
  // The UTF-8 of NUL-terminated UTF-16 text; unpaired surrogates become U+FFFD.
  EventLine& Wide(const char* key, const char16_t* value);
  // "2026-01-02T03:04:05Z": a time to the second.
  EventLine& Time(const char* key, const os::UtcTime& value);
  // "<event> key=value ...": the line without its time and line feed.
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// The text with every control and stray byte escaped as a quoted value has it (\n, \xHH, ...)
// and the rest, quotes and backslashes included, as it is: for showing a value where a line
// break or a control must not take effect (quor-doctor's text report, the Windows Event Log).
std::string EscapeControls(std::string_view text);

// The whole line with its line feed; `seq` and `dropped` (the trail's own fields) follow the
// event's name when they are not 0.
std::string FormatEventLine(const os::UtcTime& time, const EventLine& line, uint64_t seq = 0,
                            uint64_t dropped = 0);

// A line read back: its time text ("...Z"), its event and its fields in order, quoted values
// unescaped, and always UTF-8: \\ is one backslash, \uXXXX its character, \xHH below 0x80
// that control byte, and \xHH of a stray byte U+FFFD. So a value that held a control reads
// back with the control itself (a reader that shows it must escape it again), and a value
// that held a backslash followed by "x1b" reads back as those four characters: the two never
// read back the same.
struct ParsedEvent {
  std::string time;
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field named `key`, or nullptr.
  const std::string* Find(std::string_view key) const;
};

// False for a line that is not of the form above (a torn or foreign line).
bool ParseEventLine(std::string_view line, ParsedEvent* event);
// The same for a body alone ("<event> key=value ..."); `time` stays empty.
bool ParseEventBody(std::string_view body, ParsedEvent* event);

}  // namespace quor
