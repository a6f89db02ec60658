// One line of the service's event trail, written and read back:
//   <UTC time, ISO 8601 with milliseconds>Z <event> key=value key="quoted value" ...
// UTF-8 throughout. A value with a space, a quote, a backslash or a byte that is not printable
// UTF-8 is quoted, with \" and \\ inside, \n \r \t for those controls and \xHH for every other
// control byte or stray byte. A whole line, its line feed included, is at most 4096 bytes: a
// value that would not fit is cut and ends in "[cut]".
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

class EventLine {
 public:
  explicit EventLine(const char* event);
  EventLine& Number(const char* key, uint64_t value);
  // `value` is UTF-8 (any bytes are shown safely).
  EventLine& Text(const char* key, std::string_view value);
  // The UTF-8 of NUL-terminated UTF-16 text; unpaired surrogates become U+FFFD.
  EventLine& Wide(const char* key, const char16_t* value);
  // "<event> key=value ...": the line without its time and line feed.
  const std::string& body() const { return body_; }

 private:
  std::string body_;
};

// The text with every control and stray byte escaped as a quoted value has it (\n, \xHH, ...)
// and the rest, quotes and backslashes included, as it is: for showing a value where a line
// break or a control must not take effect (quor-doctor's text report, the Windows Event Log).
std::string EscapeControls(std::string_view text);

// The whole line with its line feed.
std::string FormatEventLine(const os::UtcTime& time, const EventLine& line);

// A line read back: its time text ("...Z"), its event and its fields in order, quoted values
// unescaped (except \xHH, kept as those four characters so that the text stays UTF-8).
struct ParsedEvent {
  std::string time;
  std::string event;
  std::vector<std::pair<std::string, std::string>> fields;
  // The value of the first field named `key`, or nullptr.
  const std::string* Find(std::string_view key) const;
};

// False for a line that is not of the form above (a torn or foreign line).
bool ParseEventLine(std::string_view line, ParsedEvent* event);

}  // namespace quor
