// The service's reports to the Windows Event Log: the security-relevant events of the trail,
// also where fleets collect them (Windows Event Forwarding, SIEM agents), through the event
// source QuorTunnel of the Application log (protocol/event_log_source.h; the messages are in
// quor-worker.exe's message table). Like the trail it is kept for one service run, never fails
// anything else, keeps the caller's last error, and values are shown with their controls
// escaped as the trail writes them. Used on the service thread only.
#pragma once

#include <cstdint>
#include <string_view>

#include "protocol/event_log_source.h"

namespace quor {

// Opens the event source for this service run (nothing when the build keeps no trail: see
// EventTrailEnabled) and closes it. Reports outside these two are ignored.
void OpenServiceEventLog();
void CloseServiceEventLog();

void ReportServiceStarted(std::string_view version, uint32_t pid);
void ReportServiceStopped(std::string_view why, uint32_t error);
void ReportClientDenied(uint32_t pid, uint32_t session, const char16_t* image,
                        std::string_view reason);
// Folded as the trail folds them (service/denial_fold.h): the first of a kind (image and
// reason) as ClientDenied, then at most one ClientDeniedRepeated a minute while they go on.
// ReportPendingDenials reports the counted rest, before the service's stop.
void ReportPendingDenials();
// `error`: the worker's last words (already redacted by the worker), as the trail gets them.
void ReportWorkerFailed(uint32_t pid, uint32_t exit_code, std::string_view error);
void ReportKillSwitch(bool set);
void ReportListenerError(std::string_view call, uint32_t error, uint32_t backoff_ms);
void ReportTrailUntrusted(const char16_t* path);
void ReportTrailRotationFailed(uint32_t error);

}  // namespace quor
