#include "os/event_log.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenEventSource(const char16_t* source) {
  return FromWin32(::RegisterEventSourceW(nullptr, Wide(source)));
}

bool ReportEventStrings(Handle source, uint16_t type, uint16_t category, uint32_t event_id,
                        const char16_t* const* strings, uint16_t count) {
  // ReportEventW takes LPCWSTR* (not const LPCWSTR*) but only reads the array.
  auto* wide = reinterpret_cast<LPCWSTR*>(const_cast<const char16_t**>(strings));
  return ::ReportEventW(ToWin32(source), type, category, event_id, nullptr, count, 0, wide,
                        nullptr) != FALSE;
}

bool CloseEventSource(Handle source) {
  if (!IsValid(source)) return true;
  return ::DeregisterEventSource(ToWin32(source)) != FALSE;
}

}  // namespace quor::os
