// What the service needs to start a tunnel worker and keep it on a leash: processes opened by
// id, inheritable cancel events, kill-on-close jobs and suspended threads.
#pragma once

#include <cstdint>

#include "os/types.h"

namespace quor::os {

inline constexpr uint32_t kSynchronize = 0x00100000;
inline constexpr uint32_t kCreateSuspended = 0x00000004;
inline constexpr uint32_t kResumeFailed = 0xFFFFFFFF;

// OpenProcess(access, FALSE, pid); kNoHandle on failure. (To watch a client, with
// SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION: OpenProcessToWatch.)
Handle OpenProcessById(uint32_t access, uint32_t pid);

// CreateEventW with an inheritable handle: manual reset, not signalled, unnamed.
Handle CreateInheritableEvent();

// CreateJobObjectW(NULL, NULL); kNoHandle on failure.
Handle CreateJob();

// SetInformationJobObject(JobObjectExtendedLimitInformation) with a zeroed 144-byte record
// whose only limit is JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE.
bool SetJobKillOnClose(Handle job);

// AssignProcessToJobObject.
bool AssignProcessToJob(Handle job, Handle process);

// ResumeThread: the previous suspend count, or kResumeFailed.
uint32_t ResumeSuspendedThread(Handle thread);

}  // namespace quor::os
