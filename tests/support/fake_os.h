// The fake operating system behind the OS seam in native tests: a virtual clock that sleeps and
// waits advance, scheduled events, call counting and failure injection, a handle table that
// counts what the logic leaves open, in-memory pipes, standard streams, an environment, DLLs and
// the heap.
//
// Single-threaded by design: a blocking seam call runs scheduled events in time order until it
// can proceed, and throws fake::Deadlock when it never could.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/module.h"
#include "os/types.h"

namespace quor::fake {

struct Deadlock : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A fresh world: time 0, no handles, no events, default module path, empty streams.
void Reset();

// ---- Virtual time and events -------------------------------------------------------------
uint64_t Now();
// Runs `action` when virtual time reaches `at_ms` (in scheduling order among equal times).
void At(uint64_t at_ms, std::function<void()> action);
// Advances time to `until_ms`, running the events due on the way.
void AdvanceTo(uint64_t until_ms);
// Runs events in order until `ready()` holds; gives up at `deadline_ms` (time is then
// `deadline_ms`). kForever throws Deadlock when no event is left to run.
inline constexpr uint64_t kForever = UINT64_MAX;
bool WaitUntil(const std::function<bool()>& ready, uint64_t deadline_ms);

// ---- Calls and failure injection -------------------------------------------------------
// The `nth` call (1-based, counted from now) of the named Win32 operation fails with `error`.
// Names are the Win32 ones: "CreateEventW", "HeapAlloc", "LoadLibraryExW", ...
void FailCall(const std::string& win32_name, int nth, uint32_t error);
// Every call from now on fails.
void FailAllCalls(const std::string& win32_name, uint32_t error);
// Used by fake seam functions: counts the call and says whether it must fail (and sets the
// last error when it must).
bool ShouldFail(const std::string& win32_name);
int CallCount(const std::string& win32_name);
// Every counted call since Reset(), in order, by Win32 name.
const std::vector<std::string>& CallLog();
// Runs at every counted call, before it takes effect: what another thread could see then.
void SetCallObserver(std::function<void(const std::string& win32_name)> observer);

// Things the fake saw the logic do wrong (double free, closing an unknown handle, ...).
const std::vector<std::string>& Problems();
void ReportProblem(const std::string& problem);

// ---- Handles ---------------------------------------------------------------------------
struct Object {
  virtual ~Object() = default;
  virtual const char* Kind() const = 0;
  // A waitable object reports whether it is signalled.
  virtual bool Signalled() const { return false; }
  // Called when the logic closes its last handle to the object.
  virtual void OnClose() {}
};

os::Handle AddHandle(std::shared_ptr<Object> object);
// The object behind a handle of the logic's, or nullptr.
std::shared_ptr<Object> Lookup(os::Handle handle);
template <typename T>
std::shared_ptr<T> LookupAs(os::Handle handle) {
  return std::dynamic_pointer_cast<T>(Lookup(handle));
}
std::size_t OpenHandleCount();
// "kind@value" for each open handle, for leak messages.
std::vector<std::string> OpenHandleKinds();

// ---- Pipes -----------------------------------------------------------------------------
// A connected pipe. The logic holds `handle` (counted, closed by the logic); the test drives
// the other end through `peer`.
class PipePeer {
 public:
  // Bytes the logic can read: now, or at a virtual time.
  void Send(const std::string& bytes);
  void SendAt(uint64_t at_ms, const std::string& bytes);
  // The peer closes its end (the logic's reads then fail with 109 once drained).
  void Close();
  void CloseAt(uint64_t at_ms);
  // The logic's `nth` ReadFile on this pipe from now (1-based) succeeds with 0 bytes and leaves
  // what waits unread.
  void ReadsZeroBytes(int nth);
  // Each WriteFile of the logic takes at most this many bytes (a short write); 0: no limit.
  void LimitWritesTo(uint32_t max_bytes);
  // Once the logic has written `after_bytes`, the peer reads nothing more until `until_ms`: a
  // write that does not fit in what was read so far waits until then (kForever: for good).
  void StopsReadingAfter(std::size_t after_bytes, uint64_t until_ms);
  // The byte count each WriteFile of the logic asked to write, in order.
  std::vector<uint32_t> WriteSizes() const;
  // Everything the logic wrote so far.
  std::string Received() const;
  bool LogicEndClosed() const;

  struct Channel;
  std::shared_ptr<Channel> channel;
};

struct FakePipe {
  os::Handle handle;
  PipePeer peer;
};
FakePipe MakePipe();

// ---- Standard streams ------------------------------------------------------------------
// Standard input is a pipe unless made a file. All of `bytes` now; closed at once unless
// `close` is false (then see StdinCloseAt). Once drained, a closed pipe fails reads with 109
// and a file's end reads as success with 0 bytes.
void SetStdin(const std::string& bytes, bool close = true);
void SetStdinIsFile(bool is_file);
void StdinSendAt(uint64_t at_ms, const std::string& bytes);
void StdinCloseAt(uint64_t at_ms);
// The sender's zero-length write: the read that reaches it succeeds with 0 bytes.
void StdinZeroLengthWriteAt(uint64_t at_ms);
// Standard input is a pipe as Wine shows a Unix one: its close reads as success with 0 bytes,
// and every peek fails with 50 (ERROR_NOT_SUPPORTED).
void SetStdinIsWineHostPipe(bool host_pipe);
// Once what was sent before `at_ms` is read, every read fails with `error`.
void StdinFailAt(uint64_t at_ms, uint32_t error);
// For each read of standard input that returned bytes: how many, and the size of the heap block
// they were read into (0 when outside every heap block).
struct StdinRead {
  std::size_t bytes;
  std::size_t heap_block_size;
};
const std::vector<StdinRead>& StdinReads();
bool StdinIsBinary();
std::string StdoutText();
std::string StderrText();

// ---- Environment -----------------------------------------------------------------------
void SetEnv(const std::u16string& name, const std::u16string& value);
void UnsetEnv(const std::u16string& name);

// ---- Modules ---------------------------------------------------------------------------
inline constexpr char16_t kDefaultModulePath[] =
    u"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe";
void SetOwnModulePath(const std::u16string& path);
// A DLL that LoadLibraryExW of exactly `path` finds, with its exports by name.
void RegisterLibrary(const std::u16string& path, std::map<std::string, void*> exports);
struct DllLoadState {
  std::vector<uint32_t> default_directory_flags;           // each SetDefaultDllDirectories call
  std::vector<std::u16string> added_directories;           // each AddDllDirectory call
  std::vector<std::pair<std::u16string, uint32_t>> loads;  // each LoadLibraryExW call
};
const DllLoadState& DllLoads();

// ---- Signals ---------------------------------------------------------------------------
// Delivers a signal at a virtual time: to the installed handler, or (none installed) records
// that the process would have been ended by the default action.
void RaiseSignalAt(uint64_t at_ms, int signal_number);
// The runtime's part of a console event: the installed handler runs now (true), or none is
// installed (false, and nothing happens here).
bool DeliverSignalNow(int signal_number);
bool EndedBySignal();
// The order of signal() calls, by signal number.
const std::vector<int>& InstalledSignals();

// ---- Heap ------------------------------------------------------------------------------
std::size_t LiveAllocationCount();
struct FreedBlock {
  std::size_t size;
  bool zeroed;
};
// Every block freed so far, with whether it held only zero bytes when it was freed.
const std::vector<FreedBlock>& FreedBlocks();

}  // namespace quor::fake
