#include "tunnel/core_start.h"

#include <cstring>
#include <initializer_list>

#include "core/standalone.h"
#include "core/start_error.h"
#include "os/clock.h"
#include "protocol/status_bytes.h"
#include "tunnel/error_redaction.h"
#include "tunnel/session_pipe.h"
#include "tunnel/stop_flag.h"

namespace quor {
namespace {

bool Contains(const char* text, const char* part) {
  return std::strstr(text, part) != nullptr;
}

bool ContainsAny(const char* text, std::initializer_list<const char*> parts) {
  for (const char* part : parts) {
    if (Contains(text, part)) return true;
  }
  return false;
}

// FWP_E_IN_USE (0x8032000A) as signed decimal, unsigned decimal, hex and name.
bool IsFilterPlatformConflict(const char* text) {
  return Contains(text, "FwpmTransactionCommit0") &&
         ContainsAny(text, {"-2144206838", "2150760458", "0x8032000a", "FWP_E_IN_USE"});
}

// ERROR_ALREADY_INITIALIZED anywhere, or the adapter with a not-found, not-ready, sharing or
// busy error.
bool IsAdapterNotReady(const char* text) {
  return Contains(text, "os error 1247") ||
         (Contains(text, "Wintun adapter") &&
          ContainsAny(text, {"os error 2)", "os error 21)", "os error 32)", "os error 170)"}));
}

}  // namespace

uint8_t ClassifyStartError(const char* error_text) {
  if (IsFilterPlatformConflict(error_text)) return kStatusFilterConflict;
  if (Contains(error_text, "wintun.dll")) return kStatusTunLibrary;
  if (IsAdapterNotReady(error_text)) return kStatusAdapter;
  return kStatusError;
}

uint8_t StartCoreWithRetries(const CoreLibrary& core, const char* configuration,
                             const WorkerSession& session, uint32_t* attempts) {
  uint32_t ignored = 0;
  uint32_t* tried = attempts != nullptr ? attempts : &ignored;
  *tried = 0;
  if (StopRequested()) return kStatusError;
  for (int attempt = 1; attempt <= kMaxStartAttempts; ++attempt) {
    if (!ClientChecksPass(session)) return kStatusError;
    ++*tried;
    char* error = core.XrayStart(configuration);
    if (error == nullptr) return kStatusRunning;
    uint8_t status = ClassifyStartError(error);
    // The core's own words for the start that decided the outcome go to standard error, where
    // the service keeps them in its trail, without the configuration's values. Copied first:
    // the text is released at once.
    char shown[kMaxStartErrorBytes + 1] = {};
    std::strncpy(shown, error, kMaxStartErrorBytes);
    core.FreeString(error);
    RedactConfigurationValues(configuration, shown, sizeof shown);
    if (status == kStatusTunLibrary || status == kStatusError || attempt == kMaxStartAttempts) {
      WriteStartError(shown);
      return status;
    }
    char* stop_error = core.XrayStop();
    if (stop_error != nullptr) {
      core.FreeString(stop_error);
      WriteStartError(shown);
      return status;
    }
    os::Sleep(kStartRetryDelaysMs[attempt - 1]);
    if (StopRequested()) return kStatusError;
  }
  return kStatusError;  // not reached: the last attempt returns above
}

}  // namespace quor
