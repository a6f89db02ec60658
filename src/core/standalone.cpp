#include "core/standalone.h"

#include <csignal>
#include <cstring>

#include "common/big_endian.h"
#include "common/bounded_text.h"
#include "common/exit_codes.h"
#include "common/messages.h"
#include "common/utf.h"
#include "common/wiped_buffer.h"
#include "core/core_library.h"
#include "core/start_error.h"
#include "os/clock.h"
#include "os/console.h"
#include "os/console_control.h"
#include "os/environment.h"
#include "os/memory.h"
#include "os/signals.h"
#include "os/types.h"

namespace quor {

std::atomic<int> g_standalone_stop_flag{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");

namespace {

constexpr uint32_t kAssetVariableUnits = 32768;
constexpr uint32_t kPollMs = 100;
constexpr uint32_t kMaxReadBytes = 1u << 20;
constexpr char kMessageInvalidFrame[] = "Invalid worker frame\n";
constexpr char kMessageFrameLimit[] = "Worker frame exceeds limit\n";
constexpr char kMessageTrailingInput[] = "Incomplete or trailing worker input\n";

// The Microsoft runtime puts the default action back just before it calls a handler, so a
// second Ctrl+C during a slow stop would end the process mid-stop: the handler re-installs
// itself first, as C allows for the signal being handled.
void OnStopSignal(int signal_number) {
  os::InstallSignalHandler(signal_number, OnStopSignal);
  g_standalone_stop_flag.store(1);
}

enum class InputRead { Complete, Ended, Failed };

InputRead EndOrFailure(bool pipe) {
  uint32_t error = os::LastError();
  bool ended = pipe ? error == os::kErrorBrokenPipe : error == os::kErrorHandleEof;
  return ended ? InputRead::Ended : InputRead::Failed;
}

// Reads exactly `count` bytes of standard input into `buffer`. Ended: the end the sender made
// came first (on a pipe its close, on a file its end). Any other failure is Failed, never
// taken for the end.
InputRead ReadInput(bool pipe, uint8_t* buffer, std::size_t count) {
  while (count > 0) {
    uint32_t chunk = count < kMaxReadBytes ? static_cast<uint32_t>(count) : kMaxReadBytes;
    uint32_t got = 0;
    if (!os::ReadStdinOnce(buffer, chunk, &got)) return EndOrFailure(pipe);
    if (got == 0) {
      if (!pipe) return InputRead::Ended;
      // On a Windows pipe this is the sender's zero-length write, not its close; the pipe says
      // which. Wine reads the end of a Unix pipe this way and cannot peek one: there, with no
      // zero-length writes at all, it is the end.
      uint32_t waiting = 0;
      if (os::PeekStdinPipe(&waiting)) continue;
      if (os::LastError() == os::kErrorNotSupported) return InputRead::Ended;
      return EndOrFailure(pipe);
    }
    buffer += got;
    count -= got;
  }
  return InputRead::Complete;
}

enum class FrameResult { Ok, Invalid, TooLarge, NoMemory, Incomplete };

// Reads all of standard input as one worker frame into `config` (N bytes and a NUL), straight
// into that one buffer. Returns only once the sender has closed its end, so nothing starts on
// a frame that may yet grow.
FrameResult ReadWorkerFrame(WipedBuffer* config) {
  bool pipe = os::StdinIsPipe();
  uint8_t header[kWorkerFrameMagicSize + 4];
  if (ReadInput(pipe, header, kWorkerFrameMagicSize) != InputRead::Complete ||
      std::memcmp(header, kWorkerFrameMagic, kWorkerFrameMagicSize) != 0 ||
      ReadInput(pipe, header + kWorkerFrameMagicSize, 4) != InputRead::Complete) {
    return FrameResult::Invalid;
  }
  uint32_t length = ReadBigEndian32(header + kWorkerFrameMagicSize);
  if (length == 0 || length > kMaxWorkerFrameConfig) return FrameResult::TooLarge;
  if (!config->Allocate(std::size_t{length} + 1)) return FrameResult::NoMemory;

  uint8_t extra = 0;
  if (ReadInput(pipe, config->data(), length) != InputRead::Complete ||
      std::memchr(config->data(), 0, length) != nullptr ||
      ReadInput(pipe, &extra, 1) != InputRead::Ended) {
    config->Release();
    return FrameResult::Incomplete;
  }
  config->data()[length] = 0;
  return FrameResult::Ok;
}

// Hands XRAY_LOCATION_ASSET to the core when it is set; false on a value that is too long, not
// valid UTF-16, or when memory runs out.
bool PassAssetFolder(const CoreLibrary& core) {
  static char16_t value[kAssetVariableUnits];  // 64 KiB: kept off the stack
  uint32_t length = os::GetEnvironmentValue(u"XRAY_LOCATION_ASSET", value, kAssetVariableUnits);
  if (length == 0) return true;
  if (length >= kAssetVariableUnits) return false;
  std::size_t size = 0;
  if (!Utf16ToUtf8(value, length, nullptr, 0, &size)) return false;
  char* folder = static_cast<char*>(os::AllocateBytes(size + 1));
  if (folder == nullptr) return false;
  std::size_t written = 0;
  bool converted = Utf16ToUtf8(value, length, folder, size, &written) && written == size;
  if (converted) {
    folder[size] = 0;
    core.SetAssetsPath(folder);
  }
  os::FreeBytes(folder);
  return converted;
}

}  // namespace

int RunStandaloneCore() {
  // A parent that ignores Ctrl+C hands that flag down, and the runtime's SIGINT would then never
  // come: cleared first, so that a Ctrl+C is never lost, before the handlers exist too (it then
  // has its default effect). Its failure changes nothing the run could report.
  os::SetCtrlCIgnored(false);
  WipedBuffer config;
  switch (ReadWorkerFrame(&config)) {
    case FrameResult::Ok:
      break;
    case FrameResult::Invalid:
      WriteError(kMessageInvalidFrame);
      return EX_DATAERR;
    case FrameResult::TooLarge:
      WriteError(kMessageFrameLimit);
      return EX_DATAERR;
    case FrameResult::NoMemory:
      return EX_SOFTWARE;
    case FrameResult::Incomplete:
      WriteError(kMessageTrailingInput);
      return EX_DATAERR;
  }

  CoreLibrary core;
  switch (BindCoreLibrary(&core)) {
    case CoreBinding::Ready:
      break;
    case CoreBinding::Missing:
      WriteError(kMessageCoreMissing);
      return EX_UNAVAILABLE;
    case CoreBinding::Incompatible:
      return EX_UNAVAILABLE;
  }

  if (!PassAssetFolder(core)) return EX_SOFTWARE;

  char* start_error = core.XrayStart(config.chars());
  config.Release();
  if (start_error != nullptr) {
    WriteStartError(start_error);
    core.FreeString(start_error);
    return EX_SOFTWARE;
  }

  // Without both handlers a signal would end the process with the core still running, so the
  // core is stopped at once instead.
  bool handled = os::InstallSignalHandler(SIGTERM, OnStopSignal) &&
                 os::InstallSignalHandler(SIGINT, OnStopSignal);
  while (handled && g_standalone_stop_flag.load() == 0) {
    if (core.XrayIsRunning() == 0) break;
    os::Sleep(kPollMs);
  }
  int stopped_by_signal = g_standalone_stop_flag.load();
  char* stop_error = core.XrayStop();
  if (stop_error != nullptr) {
    core.FreeString(stop_error);
    return EX_SOFTWARE;
  }
  return handled && stopped_by_signal == 1 ? EX_OK : EX_SOFTWARE;
}

}  // namespace quor
