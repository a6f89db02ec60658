/*
 * Thin forwards to Win32 and the C runtime for the last error, handles, the process heap, time,
 * environment values and signals, so that callers need no Windows types.
 */
#include <csignal>
#include <cstdlib>

#include "os/clock.h"
#include "os/environment.h"
#include "os/memory.h"
#include "os/signals.h"
#include "os/win32.h"

namespace quor::os {

uint32_t LastError() {
  return ::GetLastError();
}
void SetLastError(uint32_t error) {
  ::SetLastError(error);
}

bool CloseHandle(Handle handle) {
  // An invalid handle counts as already closed, so cleanup code may call this without testing
  // first.
  if (!IsValid(handle)) return true;
  return ::CloseHandle(ToWin32(handle)) != FALSE;
}

void* AllocateBytes(std::size_t size) {
  // The bytes are not zeroed. The block comes from the process heap, so FreeBytes must release it.
  return ::HeapAlloc(::GetProcessHeap(), 0, size);
}

void FreeBytes(void* block) {
  if (block != nullptr) ::HeapFree(::GetProcessHeap(), 0, block);
}

uint64_t TickCount64() {
  return ::GetTickCount64();
}
void Sleep(uint32_t milliseconds) {
  ::Sleep(milliseconds);
}

uint32_t GetEnvironmentValue(const char16_t* name, char16_t* buffer, uint32_t capacity) {
  return ::GetEnvironmentVariableW(Wide(name), Wide(buffer), capacity);
}

bool InstallSignalHandler(int signal_number, SignalHandler handler) {
  return std::signal(signal_number, handler) != SIG_ERR;
}

}  // namespace quor::os
