/*
 * Wraps pipe creation, process creation and process supervision around plain Win32 calls,
 * reporting failure as false with the reason in the last error. A caller makes a pipe, passes its
 * write end to CreateChildProcess as a standard handle and in the inherited list, then peeks and
 * reads the other end while waiting on the process handle. It must close its own copy of the write
 * end after the start, or the pipe never reports its end. Nothing is kept between calls; returned
 * handles belong to the caller.
 */
#include "os/child_process.h"
#include "os/win32.h"

namespace quor::os {
namespace {

constexpr uint32_t kMaxInheritedHandles = 8;

bool CreateInheritablePipe(Handle* read_end, Handle* write_end, uint32_t buffer_size) {
  *read_end = kNoHandle;
  *write_end = kNoHandle;
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  // One set of attributes serves both ends, so CreatePipe can only make both inheritable or
  // neither; CreateOutputPipe corrects the read end afterwards.
  attributes.bInheritHandle = TRUE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!::CreatePipe(&read, &write, &attributes, buffer_size)) return false;
  *read_end = FromWin32(read);
  *write_end = FromWin32(write);
  return true;
}

}  // namespace

uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity) {
  return ::GetSystemDirectoryW(Wide(buffer), capacity);
}

bool CreateAnonymousPipe(Handle* read_end, Handle* write_end) {
  return CreateInheritablePipe(read_end, write_end, 0);
}

bool CreateOutputPipe(Handle* read_end, Handle* write_end, uint32_t buffer_size) {
  if (!CreateInheritablePipe(read_end, write_end, buffer_size)) return false;
  if (::SetHandleInformation(ToWin32(*read_end), HANDLE_FLAG_INHERIT, 0)) return true;
  // Saved first because closing the handles may overwrite the error the caller needs. Both ends
  // are closed, so a failure leaves nothing to release.
  DWORD error = ::GetLastError();
  ::CloseHandle(ToWin32(*read_end));
  ::CloseHandle(ToWin32(*write_end));
  *read_end = kNoHandle;
  *write_end = kNoHandle;
  ::SetLastError(error);
  return false;
}

bool SetHandleInheritable(Handle handle, bool inheritable) {
  return ::SetHandleInformation(ToWin32(handle), HANDLE_FLAG_INHERIT,
                                inheritable ? HANDLE_FLAG_INHERIT : 0) != FALSE;
}

bool PeekAnonymousPipe(Handle read_end, uint32_t* available) {
  DWORD waiting = 0;
  *available = 0;
  // A null buffer makes this a query: no bytes are removed and the call does not block, unlike a
  // read from an empty pipe.
  if (!::PeekNamedPipe(ToWin32(read_end), nullptr, 0, nullptr, &waiting, nullptr)) return false;
  *available = waiting;
  return true;
}

bool ReadAnonymousPipe(Handle read_end, void* buffer, uint32_t count, uint32_t* transferred) {
  DWORD done = 0;
  BOOL ok = ::ReadFile(ToWin32(read_end), buffer, count, &done, nullptr);
  *transferred = ok ? done : 0;
  return ok != FALSE;
}

bool CreateChildProcess(const ChildProcessStart& start, Handle* process, Handle* thread) {
  *process = kNoHandle;
  *thread = kNoHandle;
  // The handles are copied into a fixed array, so a ninth one is refused before anything is
  // allocated.
  if (start.inherited_count > kMaxInheritedHandles) {
    ::SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // The attribute list stores a pointer to this array, not a copy, so the array must stay in scope
  // until the list is deleted.
  HANDLE handles[kMaxInheritedHandles] = {};
  for (uint32_t i = 0; i < start.inherited_count; ++i) handles[i] = ToWin32(start.inherited[i]);

  STARTUPINFOEXW startup{};
  // The size of the extended structure, not of the STARTUPINFOW inside it, goes with the flag
  // kExtendedStartupInfoPresent that the caller supplies.
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = ToWin32(start.std_input);
  startup.StartupInfo.hStdOutput = ToWin32(start.std_output);
  startup.StartupInfo.hStdError = ToWin32(start.std_error);

  // This first call is expected to fail: with no list it only reports the bytes needed, so the
  // size is tested and not the result.
  SIZE_T size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  if (size == 0) return false;
  auto* list = static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(::HeapAlloc(::GetProcessHeap(), 0, size));
  if (list == nullptr) {
    ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
  bool ok = false;
  if (::InitializeProcThreadAttributeList(list, 1, 0, &size)) {
    // An empty list would mean "inherit everything inheritable": then nothing is inherited.
    bool inherit = start.inherited_count > 0;
    // The size is in bytes: three handles in a 64-bit process give 3 * 8 = 24.
    if (!inherit ||
        ::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                    start.inherited_count * sizeof(HANDLE), nullptr, nullptr)) {
      startup.lpAttributeList = list;
      PROCESS_INFORMATION info{};
      ok = ::CreateProcessW(Wide(start.application), Wide(start.command_line), nullptr, nullptr,
                            inherit ? TRUE : FALSE, start.creation_flags, nullptr,
                            Wide(start.current_directory), &startup.StartupInfo, &info) != FALSE;
      if (ok) {
        *process = FromWin32(info.hProcess);
        *thread = FromWin32(info.hThread);
      }
    }
    // The error of the update or of CreateProcessW is carried across the cleanup, here and again
    // around HeapFree, so the caller sees the real cause.
    DWORD error = ::GetLastError();
    ::DeleteProcThreadAttributeList(list);
    ::SetLastError(error);
  }
  DWORD error = ::GetLastError();
  ::HeapFree(::GetProcessHeap(), 0, list);
  ::SetLastError(error);
  return ok;
}

ChildWait WaitForChildExit(Handle process, uint32_t timeout_ms) {
  // A timeout of 0 only polls. Waiting does not consume a process's signalled state, so later
  // calls report Exited again.
  switch (::WaitForSingleObject(ToWin32(process), timeout_ms)) {
    case WAIT_OBJECT_0:
      return ChildWait::Exited;
    case WAIT_TIMEOUT:
      return ChildWait::TimedOut;
    default:
      return ChildWait::Failed;
  }
}

bool GetChildExitCode(Handle process, uint32_t* exit_code) {
  DWORD code = 0;
  // On failure `*exit_code` is left as it was. A process may itself end with 259, so
  // WaitForChildExit is the sure test that it has ended.
  if (!::GetExitCodeProcess(ToWin32(process), &code)) return false;
  *exit_code = code;
  return true;
}

bool TerminateChildProcess(Handle process, uint32_t exit_code) {
  // Termination is only started here; the process may still exist on return, so wait on the handle
  // before relying on its end.
  return ::TerminateProcess(ToWin32(process), exit_code) != FALSE;
}

}  // namespace quor::os
