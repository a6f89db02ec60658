/*
 * Peeks at, reads and writes a pipe, making overlapped operations look blocking to the caller.
 * ReadPipe and WritePipe give Transfer a lambda that starts the operation; Transfer supplies the
 * event, waits for the end and reports the byte count.
 */
#include "os/pipe.h"
#include "os/win32.h"

namespace quor::os {
namespace {

// Runs one overlapped transfer with its own manual-reset event and waits for it.
template <typename Start>
bool Transfer(Handle pipe, uint32_t* transferred, Start start) {
  *transferred = 0;
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD done = 0;
  // ERROR_IO_PENDING means the operation started and will end later; after another error there is
  // nothing to wait for.
  bool ok = start(&overlapped) != FALSE || ::GetLastError() == ERROR_IO_PENDING;
  // Also run when the start finished at once, because the byte count comes from here; the lambdas
  // pass no count pointer.
  if (ok) ok = ::GetOverlappedResult(ToWin32(pipe), &overlapped, &done, TRUE) != FALSE;
  // Saved because CloseHandle may change the last error, which tells the caller why a transfer
  // failed.
  DWORD error = ::GetLastError();
  ::CloseHandle(event);
  ::SetLastError(error);
  *transferred = done;
  return ok;
}

}  // namespace

bool PeekPipe(Handle pipe, uint32_t* available) {
  DWORD waiting = 0;
  *available = 0;
  if (!::PeekNamedPipe(ToWin32(pipe), nullptr, 0, nullptr, &waiting, nullptr)) return false;
  *available = waiting;
  return true;
}

bool ReadPipe(Handle pipe, void* buffer, uint32_t count, uint32_t* transferred) {
  return Transfer(pipe, transferred, [&](OVERLAPPED* o) {
    return ::ReadFile(ToWin32(pipe), buffer, count, nullptr, o);
  });
}

bool WritePipe(Handle pipe, const void* buffer, uint32_t count, uint32_t* transferred) {
  return Transfer(pipe, transferred, [&](OVERLAPPED* o) {
    return ::WriteFile(ToWin32(pipe), buffer, count, nullptr, o);
  });
}

}  // namespace quor::os
