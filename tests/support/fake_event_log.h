// The fake's Windows Event Log: every ReportEventW the logic made, in order, with the source it
// went through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::fake {

struct ReportedEvent {
  std::u16string source;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t id = 0;
  std::vector<std::string> strings;  // as UTF-8, for readable expectations
};

const std::vector<ReportedEvent>& ReportedEvents();
// Event sources opened and not yet closed.
int OpenEventSources();

}  // namespace quor::fake
