// What a client of the worker needs from the system beyond what the worker itself uses: the
// service pipe opened with the rights its DACL grants users, waiting for a free instance,
// starting the demand-start service, an elevated launch, reading files to stream them,
// writing a child's standard input, and random bytes.
#pragma once

#include <cstdint>

#include "os/service_config.h"
#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kErrorPipeBusy = 231;
inline constexpr uint32_t kErrorPipeNotConnected = 233;
inline constexpr uint32_t kErrorCancelled = 1223;  // the user dismissed the UAC prompt
inline constexpr uint32_t kErrorServiceAlreadyRunning = 1056;
inline constexpr uint32_t kScServiceStart = 0x0010;

// CreateFileW(name, GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, no sharing, not
// inheritable, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION |
// FILE_FLAG_OVERLAPPED). GENERIC_WRITE would ask for FILE_CREATE_PIPE_INSTANCE too, which the
// service pipe's DACL withholds from users. kNoHandle on failure.
Handle OpenServicePipeClient(const char16_t* name);

// One overlapped WriteFile on an overlapped pipe handle, waited up to `timeout_ms`
// (0xFFFFFFFF: no limit). A write still pending then is cancelled (CancelIoEx) and waited
// for; false with kErrorTimeout, `*transferred` holding what went out before the cancel.
bool WritePipeWithin(Handle pipe, const void* buffer, uint32_t count, uint32_t timeout_ms,
                     uint32_t* transferred);

// One overlapped ReadFile of at most `count` bytes on an overlapped pipe handle, waited
// (WaitForMultipleObjects) together with `also` (a process, or kNoHandle) for up to
// `timeout_ms` (0xFFFFFFFF: no limit). A read still pending when the time is up or `also` is
// signalled is cancelled (CancelIoEx) and waited for: false with kErrorTimeout or
// kErrorOperationAborted (995) then, unless it completed meanwhile. Otherwise the read's own
// outcome (109 once the other end closed and nothing waits).
bool ReadPipeWithin(Handle pipe, void* buffer, uint32_t count, Handle also, uint32_t timeout_ms,
                    uint32_t* transferred);

// WaitNamedPipeW: true when an instance may be free (another client may still take it first).
bool WaitForPipeInstance(const char16_t* name, uint32_t timeout_ms);

// StartServiceW with no arguments.
bool StartServiceEntry(ScHandle service);

// ShellExecuteExW with the verb "runas", SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC |
// SEE_MASK_FLAG_NO_UI and SW_HIDE: `process` is the started process. False with the last
// error (1223 when the user cancelled the prompt).
bool ShellExecuteElevated(const char16_t* file, const char16_t* parameters, Handle* process);

// CreateFileW(GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN), not
// inheritable; kNoHandle on failure.
Handle OpenFileForReading(const char16_t* path);
// GetFileSizeEx.
bool QueryFileSize(Handle file, uint64_t* size);
// One synchronous ReadFile of at most `count` bytes; 0 bytes at the end of the file.
bool ReadFileChunk(Handle file, void* buffer, uint32_t count, uint32_t* transferred);

// One synchronous WriteFile on an anonymous pipe's write end.
bool WriteAnonymousPipe(Handle write_end, const void* buffer, uint32_t count,
                        uint32_t* transferred);

// BCryptGenRandom with the system's preferred generator.
bool FillRandom(void* buffer, uint32_t size);

// A one-byte read left pending on an overlapped pipe handle, whose completion (a byte, or the
// other end's close) sets a manual-reset event: how a running tunnel's end shows on an event a
// caller can wait for, without a thread of the library's. The record holds the OVERLAPPED and
// must stay in place from StartPipeWatch until the read is over (PollPipeWatch no longer
// Pending, or CancelPipeWatch).
struct PipeWatch {
  alignas(8) unsigned char overlapped[32] = {};
  uint8_t byte = 0;
  bool pending = false;
};
enum class WatchState { Pending, Data, Closed, Failed };
// ReadFile of one byte with `event` in the OVERLAPPED. A read that fails at once sets the event
// itself: Closed when the other end has gone, Failed (the error in LastError) otherwise.
WatchState StartPipeWatch(Handle pipe, Handle event, PipeWatch* watch);
// GetOverlappedResult without waiting: Pending while the read is; Data (the byte in `byte`),
// Closed once the other end closed or the read was cancelled, or Failed.
WatchState PollPipeWatch(Handle pipe, PipeWatch* watch);
// CancelIoEx on the read, then GetOverlappedResult waiting until it is over.
void CancelPipeWatch(Handle pipe, PipeWatch* watch);

}  // namespace quor::os

namespace quor::os {

enum class OwnStream { Output, Error };
// GetStdHandle of this process's standard output or error; kNoHandle when it has none.
Handle OwnStreamHandle(OwnStream stream);

}  // namespace quor::os
