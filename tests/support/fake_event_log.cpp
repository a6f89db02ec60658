/*
 * Records event log entries in memory instead of handing them to Windows. Opening a source makes a
 * handle to an object that keeps the source's name; a report through that handle copies the name,
 * the numbers and the strings into one process-wide list, which tests read back in call order. The
 * registered reset empties that list, while open sources are counted from the world's handle
 * table.
 */
#include "support/fake_event_log.h"

#include <memory>

#include "common/utf.h"
#include "os/event_log.h"
#include "support/fake_os.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

std::vector<ReportedEvent>& Events() {
  static std::vector<ReportedEvent> events;
  return events;
}

void ResetEventLog() {
  Events().clear();
}
const bool registered = (RegisterReset(ResetEventLog), true);

struct EventSource : Object {
  const char* Kind() const override { return "event source"; }
  // Sources must be closed through CloseEventSource, which sets the flag first; a plain
  // CloseHandle leaves it false and is reported.
  void OnClose() override {
    if (!deregistering) ReportProblem("an event source closed with CloseHandle");
  }
  std::u16string name;
  bool deregistering = false;
};

std::string Utf8Of(const char16_t* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  // One UTF-16 unit needs at most three UTF-8 bytes, and a surrogate pair takes four for its two
  // units, so the output cannot run out of room.
  std::string out(length * 3, '\0');
  std::size_t written = 0;
  if (!Utf16ToUtf8(text, length, out.data(), out.size(), &written)) return "<invalid UTF-16>";
  out.resize(written);
  return out;
}

}  // namespace

const std::vector<ReportedEvent>& ReportedEvents() {
  return Events();
}

int OpenEventSources() {
  int open = 0;
  for (auto& [value, object] : TheWorld().handles) {
    if (dynamic_cast<EventSource*>(object.get()) != nullptr) ++open;
  }
  return open;
}

}  // namespace quor::fake

namespace quor::os {

Handle OpenEventSource(const char16_t* source) {
  if (fake::ShouldFail("RegisterEventSourceW")) return kNoHandle;
  auto object = std::make_shared<fake::EventSource>();
  object->name = source;
  return fake::AddHandle(object);
}

bool ReportEventStrings(Handle source, uint16_t type, uint16_t category, uint32_t event_id,
                        const char16_t* const* strings, uint16_t count) {
  if (fake::ShouldFail("ReportEventW")) return false;
  auto object = fake::LookupAs<fake::EventSource>(source);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  fake::ReportedEvent event{object->name, type, category, event_id, {}};
  for (uint16_t i = 0; i < count; ++i) event.strings.push_back(fake::Utf8Of(strings[i]));
  fake::Events().push_back(event);
  return true;
}

bool CloseEventSource(Handle source) {
  if (!IsValid(source)) return true;
  auto object = fake::LookupAs<fake::EventSource>(source);
  if (!object) {
    fake::ReportProblem("DeregisterEventSource of something that is not an event source");
    return false;
  }
  object->deregistering = true;
  return CloseHandle(source);
}

}  // namespace quor::os
