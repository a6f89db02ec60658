// Starting the core with retries for the failures known to pass: a filtering-platform
// transaction still in use and a TUN adapter not yet ready.
#pragma once

#include <cstdint>

#include "common/worker_session.h"
#include "core/core_library.h"

namespace quor {

inline constexpr int kMaxStartAttempts = 4;
// The wait after the first, second and third failed attempt.
inline constexpr uint32_t kStartRetryDelaysMs[kMaxStartAttempts - 1] = {750, 1500, 2250};

// The status byte of a start error text (W, L, A or E), by its first matching rule.
uint8_t ClassifyStartError(const char* error_text);

// R on a start; otherwise E, W, A or L, and the error text of the attempt that decided it is
// written on standard error as "QUOR worker: core startup failed: <text>" (the configuration's
// values redacted, tunnel/error_redaction.h). Every error text is released once. A stop
// request, or a client check that fails, before an attempt or after a wait gives E.
// `attempts` (optional) counts the starts tried.
uint8_t StartCoreWithRetries(const CoreLibrary& core, const char* configuration,
                             const WorkerSession& session, uint32_t* attempts = nullptr);

}  // namespace quor
