/*
 * Starts threads and waits on kernel objects. StartThread packs the routine and its parameter into
 * a heap record, which Trampoline owns once the thread exists.
 */
#include <new>

#include "os/thread.h"
#include "os/win32.h"

namespace quor::os {
namespace {

struct ThreadStart {
  ThreadRoutine routine;
  void* parameter;
};

DWORD WINAPI Trampoline(LPVOID context) {
  // Copied out first, so the record is freed even if the routine never returns.
  ThreadStart start = *static_cast<ThreadStart*>(context);
  delete static_cast<ThreadStart*>(context);
  return start.routine(start.parameter);
}

}  // namespace

Handle StartThread(ThreadRoutine routine, void* parameter) {
  auto* start = new (std::nothrow) ThreadStart{routine, parameter};
  if (start == nullptr) return kNoHandle;
  HANDLE thread = ::CreateThread(nullptr, 0, Trampoline, start, 0, nullptr);
  if (thread == nullptr) {
    // Without a thread, Trampoline will not run to free the record.
    delete start;
    return kNoHandle;
  }
  return FromWin32(thread);
}

uint32_t WaitForObject(Handle handle, uint32_t timeout_ms) {
  return ::WaitForSingleObject(ToWin32(handle), timeout_ms);
}

}  // namespace quor::os
