// Child processes this process starts and supervises: the system folder, an anonymous pipe for
// their output, creation with an explicit list of inherited handles, waits, exit codes and
// termination.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kDetachedProcess = 0x00000008;
inline constexpr uint32_t kExtendedStartupInfoPresent = 0x00080000;
inline constexpr uint32_t kStillActive = 259;

// GetSystemDirectoryW: the length without the NUL when it fits; the size needed (with the NUL)
// when it does not; 0 on failure.
uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity);

// CreatePipe with the default buffer size and neither end inheritable: a process another thread
// starts meanwhile with inheritance on must not receive either end.
bool CreateAnonymousPipe(Handle* read_end, Handle* write_end);

// CreatePipe with a buffer of `buffer_size` bytes: the write end inheritable (for a child's
// output, closed right after its launch), the read end not.
bool CreateOutputPipe(Handle* read_end, Handle* write_end, uint32_t buffer_size);

// DuplicateHandle of one of this process's handles into an inheritable copy with the same
// access: what a child's handle list names for one CreateProcessW, closed right after it.
bool DuplicateForChild(Handle handle, Handle* copy);

// SetHandleInformation(HANDLE_FLAG_INHERIT).
bool SetHandleInheritable(Handle handle, bool inheritable);

// PeekNamedPipe on an anonymous pipe's read end: false once every write end is closed and the
// pipe is drained, or on any other failure.
bool PeekAnonymousPipe(Handle read_end, uint32_t* available);

// One plain (non-overlapped) ReadFile of at most `count` bytes.
bool ReadAnonymousPipe(Handle read_end, void* buffer, uint32_t count, uint32_t* transferred);

struct ChildProcessStart {
  const char16_t* application;  // full path; never searched for
  char16_t* command_line;       // writable, as CreateProcessW may change it in place
  const char16_t* current_directory;
  uint32_t creation_flags;  // must include kExtendedStartupInfoPresent
  // STARTF_USESTDHANDLES with these three; kNoHandle gives the child a null handle.
  Handle std_input;
  Handle std_output;
  Handle std_error;
  // PROC_THREAD_ATTRIBUTE_HANDLE_LIST: the only handles the child inherits. Each must be
  // inheritable at the time of the call.
  const Handle* inherited;
  uint32_t inherited_count;
};

// The fixed sequence: an attribute list sized for one attribute (InitializeProcThreadAttributeList,
// HeapAlloc, UpdateProcThreadAttribute), CreateProcessW with handle inheritance on, the caller's
// environment and an STARTUPINFOEXW, then DeleteProcThreadAttributeList and HeapFree whatever
// the outcome. On success `process` and `thread` are the new handles.
bool CreateChildProcess(const ChildProcessStart& start, Handle* process, Handle* thread);

enum class ChildWait { Exited, TimedOut, Failed };

// WaitForSingleObject on a process handle.
ChildWait WaitForChildExit(Handle process, uint32_t timeout_ms);

// GetExitCodeProcess; kStillActive while the process runs.
bool GetChildExitCode(Handle process, uint32_t* exit_code);

bool TerminateChildProcess(Handle process, uint32_t exit_code);

// A one-shot thread-pool timer (CreateTimerQueueTimer) that ends `process` with TerminateProcess
// and `exit_code` once `timeout_ms` have passed: the bound on a blocking call whose other end is
// that process, which fails as soon as the process is gone. The process handle must stay open
// until the timer is cancelled.
struct TerminationTimer;
TerminationTimer* StartTerminationTimer(Handle process, uint32_t timeout_ms, uint32_t exit_code);
// DeleteTimerQueueTimer, waiting for a callback that already runs; true when the timer had fired
// (the process was ended). Releases the timer.
bool CancelTerminationTimer(TerminationTimer* timer);

}  // namespace quor::os
