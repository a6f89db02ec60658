/*
 * Ties a child process to a job. Create the job, set kill-on-close, assign the process while it is
 * still suspended, then resume its thread, so that it runs no code outside the job.
 */
#include "os/win32.h"
#include "os/worker_job.h"

namespace quor::os {

Handle OpenProcessById(uint32_t access, uint32_t pid) {
  return FromWin32(::OpenProcess(access, FALSE, pid));
}

Handle CreateInheritableEvent() {
  SECURITY_ATTRIBUTES attributes{};
  attributes.nLength = sizeof attributes;
  attributes.lpSecurityDescriptor = nullptr;
  // Inheritable is not yet inherited: the child must also be created with handle inheritance on.
  attributes.bInheritHandle = TRUE;
  return FromWin32(::CreateEventW(&attributes, TRUE, FALSE, nullptr));
}

Handle CreateJob() {
  // Null attributes keep the handle from being inherited; a copy in a child would hold the job
  // open after its creator closed it.
  return FromWin32(::CreateJobObjectW(nullptr, nullptr));
}

bool SetJobKillOnClose(Handle job) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  static_assert(sizeof limits == 144, "the x64 record");
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  return ::SetInformationJobObject(ToWin32(job), JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) != FALSE;
}

bool AssignProcessToJob(Handle job, Handle process) {
  return ::AssignProcessToJobObject(ToWin32(job), ToWin32(process)) != FALSE;
}

uint32_t ResumeSuspendedThread(Handle thread) {
  // A result of 1 means the thread now runs; 0 means it was not suspended.
  return ::ResumeThread(ToWin32(thread));
}

}  // namespace quor::os
