// The service's event source in the Windows Application log: what --install-service registers,
// what the service reports through, and what quor-doctor reads back. The event ids are a
// contract with whoever collects them (Windows Event Forwarding subscriptions, SIEM rules): an
// id keeps its meaning for ever; a new event gets a new id. docs/events.md lists them.
#pragma once

#include <cstdint>

namespace quor {

inline constexpr char16_t kEventSourceName[] = u"QuorTunnel";
// Under HKEY_LOCAL_MACHINE.
inline constexpr char16_t kEventSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QuorTunnel";
inline constexpr char16_t kEventMessageFileValue[] = u"EventMessageFile";
inline constexpr char16_t kCategoryMessageFileValue[] = u"CategoryMessageFile";
inline constexpr char16_t kCategoryCountValue[] = u"CategoryCount";
inline constexpr char16_t kTypesSupportedValue[] = u"TypesSupported";
// EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE.
inline constexpr uint32_t kTypesSupported = 7;

// ReportEventW's wType.
enum class EventLogType : uint16_t { Error = 1, Warning = 2, Information = 4 };

// Categories: message ids 1..kEventCategoryCount of the worker's message table name them.
enum class EventCategory : uint16_t {
  Service = 1,
  Clients = 2,
  Workers = 3,
  KillSwitch = 4,
  Trail = 5,
};
inline constexpr uint32_t kEventCategoryCount = 5;

// Event ids: message ids of the worker's message table (severity and facility bits 0, so the
// id Event Viewer shows is the one passed to ReportEventW).
enum class EventId : uint32_t {
  ServiceStarted = 1000,        // %1 version, %2 process id
  ServiceStopped = 1001,        // %1 why, %2 error code
  ClientDenied = 2000,          // %1 process id, %2 session, %3 image, %4 reason
  ClientDeniedRepeated = 2001,  // %1 count, %2 image, %3 reason
  WorkerFailed = 3000,          // %1 process id, %2 exit code, %3 error text
  KillSwitchSet = 4000,         // no strings
  KillSwitchLifted = 4001,      // no strings
  ListenerError = 5000,         // %1 call, %2 error code, %3 back-off in ms
  TrailUntrusted = 6000,        // %1 folder or file
  TrailRotationFailed = 6001,   // %1 error code
};

}  // namespace quor
