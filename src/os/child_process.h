// Child processes this process starts and supervises: the system folder, an anonymous pipe for
// their output, creation with an explicit list of inherited handles, waits, exit codes and
// termination.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kCreateNoWindow = 0x08000000;
inline constexpr uint32_t kExtendedStartupInfoPresent = 0x00080000;
inline constexpr uint32_t kStillActive = 259;

// GetSystemDirectoryW: the length without the NUL when it fits; the size needed (with the NUL)
// when it does not; 0 on failure.
uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity);

// CreatePipe with the default buffer size and both ends inheritable.
bool CreateAnonymousPipe(Handle* read_end, Handle* write_end);

// CreatePipe with a buffer of `buffer_size` bytes: the write end inheritable (for a child's
// output), the read end not.
bool CreateOutputPipe(Handle* read_end, Handle* write_end, uint32_t buffer_size);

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

}  // namespace quor::os
