/*
 * Creates named pipe instances, accepts clients through overlapped connects and waits on several
 * handles at once. A connect hands its Overlapped record straight to the system, so the same
 * record must go to GetConnectResult or CancelPipeIo afterwards. Its event can sit among the
 * handles given to WaitForAnyObject, which then reports the connect's completion.
 */
#include <cstddef>

#include "os/pipe_server.h"
#include "os/win32.h"

namespace quor::os {
namespace {

// The pointer cast in ToWin32 rests on these checks: the system writes through the caller's
// record, so size and event position must match.
static_assert(sizeof(Overlapped) == sizeof(OVERLAPPED), "Overlapped is laid out as OVERLAPPED");
static_assert(offsetof(Overlapped, event) == offsetof(OVERLAPPED, hEvent), "hEvent in place");

OVERLAPPED* ToWin32(Overlapped* overlapped) {
  return reinterpret_cast<OVERLAPPED*>(overlapped);
}

}  // namespace

Handle CreatePipeInstance(const PipeInstanceParams& p) {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = p.security_descriptor;
  attributes.bInheritHandle = FALSE;
  return FromWin32(::CreateNamedPipeW(Wide(p.name), p.open_mode, p.pipe_mode, p.max_instances,
                                      p.out_buffer_size, p.in_buffer_size, p.default_timeout_ms,
                                      &attributes));
}

bool ConnectPipeInstance(Handle pipe, Overlapped* overlapped) {
  return ::ConnectNamedPipe(os::ToWin32(pipe), ToWin32(overlapped)) != FALSE;
}

bool GetConnectResult(Handle pipe, Overlapped* overlapped, bool wait) {
  DWORD transferred = 0;
  // Without `wait`, a connect still pending gives false with kErrorIoIncomplete as the last error;
  // with it, the call blocks until the connect has ended.
  return ::GetOverlappedResult(os::ToWin32(pipe), ToWin32(overlapped), &transferred,
                               wait ? TRUE : FALSE) != FALSE;
}

bool CancelPipeIo(Handle pipe, Overlapped* overlapped) {
  // This only requests the cancellation. The record must stay in place until the operation has
  // really ended, which GetConnectResult with `wait` set can establish.
  return ::CancelIoEx(os::ToWin32(pipe), ToWin32(overlapped)) != FALSE;
}

bool PeekPipeBytes(Handle pipe, void* buffer, uint32_t size, uint32_t* copied) {
  DWORD read = 0;
  *copied = 0;
  // An empty pipe is no failure: the result is true with `copied` at 0.
  if (!::PeekNamedPipe(os::ToWin32(pipe), buffer, size, &read, nullptr, nullptr)) return false;
  *copied = read;
  return true;
}

bool GetPipeClientSessionId(Handle pipe, uint32_t* session) {
  ULONG value = 0;
  *session = 0;
  if (!::GetNamedPipeClientSessionId(os::ToWin32(pipe), &value)) return false;
  *session = value;
  return true;
}

bool ResetManualEvent(Handle event) {
  return ::ResetEvent(os::ToWin32(event)) != FALSE;
}

uint32_t WaitForAnyObject(const Handle* handles, uint32_t count, uint32_t timeout_ms) {
  HANDLE win32[MAXIMUM_WAIT_OBJECTS] = {};
  // Checked before the copy, since more than MAXIMUM_WAIT_OBJECTS (64) handles would overrun the
  // array. The last error is set so that the refusal looks like a failed system wait.
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  for (uint32_t i = 0; i < count; ++i) win32[i] = os::ToWin32(handles[i]);
  return ::WaitForMultipleObjects(count, win32, FALSE, timeout_ms);
}

}  // namespace quor::os
