// The server side of a named pipe: instances created with a security descriptor, overlapped
// connects that a wait can pick up, the connected client's identity, and a peek at the bytes
// a client sent without consuming them.
#pragma once

#include <cstdint>

#include "os/thread.h"  // kInfinite
#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kPipeAccessDuplex = 0x00000003;
inline constexpr uint32_t kFileFlagFirstPipeInstance = 0x00080000;
inline constexpr uint32_t kFileFlagOverlapped = 0x40000000;
inline constexpr uint32_t kPipeRejectRemoteClients = 0x00000008;
inline constexpr uint32_t kPipeUnlimitedInstances = 255;
inline constexpr uint32_t kErrorIoIncomplete = 996;

// Laid out as OVERLAPPED, so the record itself is what the system writes into while an
// operation is pending: it must stay in place until that operation has completed.
struct Overlapped {
  std::uintptr_t internal = 0;
  std::uintptr_t internal_high = 0;
  uint32_t offset = 0;
  uint32_t offset_high = 0;
  Handle event = kNoHandle;
};

struct PipeInstanceParams {
  const char16_t* name;
  uint32_t open_mode;
  uint32_t pipe_mode;
  uint32_t max_instances;
  uint32_t out_buffer_size;
  uint32_t in_buffer_size;
  uint32_t default_timeout_ms;
  void* security_descriptor;  // from ConvertSddlToSecurityDescriptor; the handle is not inheritable
};

// CreateNamedPipeW; kNoHandle on failure.
Handle CreatePipeInstance(const PipeInstanceParams& params);

// ConnectNamedPipe with `overlapped`: true when a client connected at once; otherwise the
// last error tells (997 pending, 535 connected before the call, ...).
bool ConnectPipeInstance(Handle pipe, Overlapped* overlapped);

// GetOverlappedResult for the connect that `overlapped` carries.
bool GetConnectResult(Handle pipe, Overlapped* overlapped, bool wait);

// CancelIoEx of the operation that `overlapped` carries.
bool CancelPipeIo(Handle pipe, Overlapped* overlapped);

// PeekNamedPipe into `buffer`: `copied` bytes of what waits, none consumed.
bool PeekPipeBytes(Handle pipe, void* buffer, uint32_t size, uint32_t* copied);

// GetNamedPipeClientSessionId (the client's process id: QueryPipeClientProcessId).
bool GetPipeClientSessionId(Handle pipe, uint32_t* session);

// ResetEvent.
bool ResetManualEvent(Handle event);

// WaitForMultipleObjects(count, handles, FALSE, timeout): kWaitObject0 + the lowest signalled
// index, kWaitTimeout or kWaitFailed.
uint32_t WaitForAnyObject(const Handle* handles, uint32_t count, uint32_t timeout_ms);

}  // namespace quor::os
