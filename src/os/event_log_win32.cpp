#include "os/event_log.h"
#include "os/win32.h"

namespace quor::os {

Handle OpenEventSource(const char16_t* source) {
  return FromWin32(::RegisterEventSourceW(nullptr, Wide(source)));
}

bool ReportEventStrings(Handle source, uint16_t type, uint16_t category, uint32_t event_id,
                        const char16_t* const* strings, uint16_t count) {
  return ::ReportEventW(ToWin32(source), type, category, event_id, nullptr, count, 0,
                        reinterpret_cast<LPCWSTR*>(const_cast<char16_t**>(strings)),
                        nullptr) != FALSE;
}

bool CloseEventSource(Handle source) {
  if (!IsValid(source)) return true;
  return ::DeregisterEventSource(ToWin32(source)) != FALSE;
}

}  // namespace quor::os
