/*
 * Creates and sets manual-reset events, which start unsignalled and, once set, release every
 * waiter until something resets them.
 */
#include "os/event.h"
#include "os/win32.h"

namespace quor::os {

Handle CreateManualResetEvent() {
  return FromWin32(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

bool SignalEvent(Handle event) {
  return ::SetEvent(ToWin32(event)) != FALSE;
}

}  // namespace quor::os
