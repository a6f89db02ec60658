/*
 * Fills the status and the optional log line for the library's operations, and keeps their time
 * budget. DeadlineAfter turns a time-out into one absolute tick value; later waits ask Remaining
 * for what is left of it, so consecutive waits share one limit instead of restarting it.
 */
#include "client/client_context.h"

#include <cstdio>
#include <new>

#include "os/clock.h"

namespace quor::client {

void ResetStatus(QUOR_STATUS* status) {
  *status = QUOR_STATUS{};
  status->result = QUOR_OK;
}

QUOR_RESULT Finish(QUOR_STATUS* status, QUOR_RESULT result, uint32_t error, QUOR_FAULT fault) {
  status->result = result;
  status->win32_error = error;
  status->fault = fault;
  return result;
}

QUOR_RESULT FinishWithLastError(QUOR_STATUS* status, QUOR_RESULT result) {
  return Finish(status, result, os::LastError());
}

void Log(const QUOR_CLIENT* client, QUOR_LOG_LEVEL level, const char* what,
         const QUOR_STATUS& status) {
  if (client == nullptr || client->logger == nullptr) return;
  char line[256];
  int n = std::snprintf(line, sizeof line, "%s: %s", what, QuorResultText(status.result));
  // snprintf returns the length it wanted, so n of 256 or more means a cut line with no room for
  // the error suffix.
  if (n > 0 && status.win32_error != 0 && static_cast<std::size_t>(n) < sizeof line) {
    std::snprintf(line + n, sizeof line - static_cast<std::size_t>(n), " (error %lu)",
                  static_cast<unsigned long>(status.win32_error));
  }
  client->logger(client->logger_context, level, line);
}

uint64_t DeadlineAfter(uint32_t timeout_ms) {
  if (timeout_ms == QUOR_INFINITE) return UINT64_MAX;
  return os::TickCount64() + timeout_ms;
}

uint32_t Remaining(uint64_t deadline) {
  if (deadline == UINT64_MAX) return QUOR_INFINITE;
  uint64_t now = os::TickCount64();
  if (now >= deadline) return 0;
  uint64_t left = deadline - now;
  // Capped one below QUOR_INFINITE, or a far but finite deadline would become an endless wait.
  return left >= QUOR_INFINITE ? QUOR_INFINITE - 1 : static_cast<uint32_t>(left);
}

}  // namespace quor::client
