#include "os/client_os.h"
#include "os/win32.h"

#include <bcrypt.h>
#include <shellapi.h>

#include <atomic>

namespace quor::os {

Handle OpenServicePipeClient(const char16_t* name) {
  return FromWin32(::CreateFileW(
      Wide(name), GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION | FILE_FLAG_OVERLAPPED, nullptr));
}

namespace {

// One overlapped transfer with a fresh event, waited for together with `also` (when valid) up
// to timeout_ms. A transfer still pending then is cancelled and collected: the record and the
// event must outlive it.
bool TransferWithin(bool write, Handle pipe, void* buffer, uint32_t count, Handle also,
                    uint32_t timeout_ms, uint32_t* transferred) {
  *transferred = 0;
  // Manual reset, so the event stays signalled after the wait and GetOverlappedResult can still
  // wait on it.
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (event == nullptr) return false;
  OVERLAPPED overlapped{};
  overlapped.hEvent = event;
  DWORD done = 0;
  DWORD error = ERROR_SUCCESS;
  BOOL started = write ? ::WriteFile(ToWin32(pipe), buffer, count, nullptr, &overlapped)
                       : ::ReadFile(ToWin32(pipe), buffer, count, nullptr, &overlapped);
  // ERROR_IO_PENDING means the transfer is under way. One that completes at once also signals the
  // event, so both cases share the path below.
  bool ok = started != FALSE || ::GetLastError() == ERROR_IO_PENDING;
  if (!ok) error = ::GetLastError();
  if (ok) {
    HANDLE waits[2] = {event, ToWin32(also)};
    // The event comes first because the lowest signalled index is reported: if the transfer and
    // `also` are both ready, the transfer wins and is not cancelled.
    DWORD waited = ::WaitForMultipleObjects(IsValid(also) ? 2 : 1, waits, FALSE, timeout_ms);
    // Kept now because the cancel and the collection below can replace it.
    DWORD wait_error = ::GetLastError();
    // Cancelling is only a request; the transfer may still complete before it takes effect.
    if (waited != WAIT_OBJECT_0) ::CancelIoEx(ToWin32(pipe), &overlapped);
    // Waits without limit until the system has finished with `overlapped` and `buffer`. Returning
    // earlier would let it write into a dead stack frame. A transfer that completed despite the
    // cancel counts as success.
    ok = ::GetOverlappedResult(ToWin32(pipe), &overlapped, &done, TRUE) != FALSE;
    if (!ok) {
      // For example, a read that is idle for 500 ms gives WAIT_TIMEOUT, is cancelled and reports
      // ERROR_TIMEOUT. If `also` ended the wait, the cancelled read's own error, 995, is reported.
      error = waited == WAIT_TIMEOUT  ? ERROR_TIMEOUT
              : waited == WAIT_FAILED ? wait_error
                                      : ::GetLastError();
    }
  }
  ::CloseHandle(event);
  *transferred = done;
  ::SetLastError(error);
  return ok;
}

}  // namespace

bool WritePipeWithin(Handle pipe, const void* buffer, uint32_t count, uint32_t timeout_ms,
                     uint32_t* transferred) {
  // The cast only fits the shared signature; WriteFile does not modify the buffer.
  return TransferWithin(true, pipe, const_cast<void*>(buffer), count, kNoHandle, timeout_ms,
                        transferred);
}

bool ReadPipeWithin(Handle pipe, void* buffer, uint32_t count, Handle also, uint32_t timeout_ms,
                    uint32_t* transferred) {
  return TransferWithin(false, pipe, buffer, count, also, timeout_ms, transferred);
}

bool WaitForPipeInstance(const char16_t* name, uint32_t timeout_ms) {
  return ::WaitNamedPipeW(Wide(name), timeout_ms) != FALSE;
}

bool StartServiceEntry(ScHandle service) {
  // Success means the start request was accepted; the service may not be running yet.
  return ::StartServiceW(reinterpret_cast<SC_HANDLE>(static_cast<std::uintptr_t>(service)), 0,
                         nullptr) != FALSE;
}

bool ShellExecuteElevated(const char16_t* file, const char16_t* parameters, Handle* process) {
  *process = kNoHandle;
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"runas";
  info.lpFile = Wide(file);
  info.lpParameters = Wide(parameters);
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info)) return false;
  // ShellExecuteExW can succeed without supplying a process handle.
  if (info.hProcess == nullptr) {
    // The shell handed the request to a process it already had: there is nothing to watch.
    ::SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *process = FromWin32(info.hProcess);
  return true;
}

Handle OpenFileForReading(const char16_t* path) {
  // Sharing only reads keeps other openers from writing or deleting the file while it is streamed.
  return FromWin32(::CreateFileW(Wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
}

bool QueryFileSize(Handle file, uint64_t* size) {
  LARGE_INTEGER value{};
  if (!::GetFileSizeEx(ToWin32(file), &value)) return false;
  *size = static_cast<uint64_t>(value.QuadPart);
  return true;
}

bool ReadFileChunk(Handle file, void* buffer, uint32_t count, uint32_t* transferred) {
  DWORD done = 0;
  BOOL ok = ::ReadFile(ToWin32(file), buffer, count, &done, nullptr);
  *transferred = ok ? done : 0;
  return ok != FALSE;
}

bool WriteAnonymousPipe(Handle write_end, const void* buffer, uint32_t count,
                        uint32_t* transferred) {
  DWORD done = 0;
  // Blocks while the pipe is full, until the reader makes room or closes its end.
  BOOL ok = ::WriteFile(ToWin32(write_end), buffer, count, &done, nullptr);
  *transferred = ok ? done : 0;
  return ok != FALSE;
}

// bcrypt.dll is no KnownDLL: imported, it would be looked for beside the host program first.
// Loaded from System32 only, at the first call, and kept (the library never unloads it).
using GenRandomFn = NTSTATUS(WINAPI*)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);

GenRandomFn SystemGenRandom() {
  static std::atomic<GenRandomFn> cached{nullptr};
  GenRandomFn fn = cached.load(std::memory_order_acquire);
  if (fn != nullptr) return fn;
  HMODULE bcrypt = ::LoadLibraryExW(L"bcrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (bcrypt == nullptr) return nullptr;
  fn = reinterpret_cast<GenRandomFn>(
      reinterpret_cast<void*>(::GetProcAddress(bcrypt, "BCryptGenRandom")));
  if (fn == nullptr) {
    ::FreeLibrary(bcrypt);
    ::SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Two threads may both load it: the second load only counts the module once more.
  cached.store(fn, std::memory_order_release);
  return fn;
}

bool FillRandom(void* buffer, uint32_t size) {
  GenRandomFn gen_random = SystemGenRandom();
  if (gen_random == nullptr) return false;
  NTSTATUS status =
      gen_random(nullptr, static_cast<PUCHAR>(buffer), size, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
  if (status < 0) {
    ::SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  return true;
}

namespace {

static_assert(sizeof(OVERLAPPED) == sizeof(PipeWatch::overlapped) &&
              alignof(OVERLAPPED) <= alignof(PipeWatch));

OVERLAPPED* OverlappedOf(PipeWatch* watch) {
  return reinterpret_cast<OVERLAPPED*>(watch->overlapped);
}

bool PeerGone(DWORD error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

}  // namespace

WatchState StartPipeWatch(Handle pipe, Handle event, PipeWatch* watch) {
  *watch = PipeWatch{};
  OVERLAPPED* overlapped = OverlappedOf(watch);
  overlapped->hEvent = ToWin32(event);
  // Done at once or not, an overlapped read's completion sets the event.
  if (::ReadFile(ToWin32(pipe), &watch->byte, 1, nullptr, overlapped) ||
      ::GetLastError() == ERROR_IO_PENDING) {
    watch->pending = true;
    return PollPipeWatch(pipe, watch);
  }
  DWORD error = ::GetLastError();
  ::SetEvent(ToWin32(event));
  ::SetLastError(error);
  return PeerGone(error) ? WatchState::Closed : WatchState::Failed;
}

WatchState PollPipeWatch(Handle pipe, PipeWatch* watch) {
  if (!watch->pending) return WatchState::Closed;
  DWORD done = 0;
  if (::GetOverlappedResult(ToWin32(pipe), OverlappedOf(watch), &done, FALSE) != FALSE) {
    // A write of the other end's, even an empty one: after 'R' the worker writes nothing.
    watch->pending = false;
    return WatchState::Data;
  }
  DWORD error = ::GetLastError();
  if (error == ERROR_IO_INCOMPLETE) return WatchState::Pending;
  watch->pending = false;
  ::SetLastError(error);
  return PeerGone(error) || error == ERROR_OPERATION_ABORTED ? WatchState::Closed
                                                             : WatchState::Failed;
}

void CancelPipeWatch(Handle pipe, PipeWatch* watch) {
  if (!watch->pending) return;
  ::CancelIoEx(ToWin32(pipe), OverlappedOf(watch));
  DWORD done = 0;
  ::GetOverlappedResult(ToWin32(pipe), OverlappedOf(watch), &done, TRUE);
  watch->pending = false;
}

}  // namespace quor::os

namespace quor::os {

Handle OwnStreamHandle(OwnStream stream) {
  return FromWin32(
      ::GetStdHandle(stream == OwnStream::Output ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE));
}

}  // namespace quor::os
