/*
 * Keeps the jobs the logic creates and the access masks it opens processes with, so that tests can
 * inspect both afterwards. A job handle refers to a JobObject, which shares its Job record with
 * the table; the record therefore outlives the handle. Assigning a process adds it to that record,
 * and closing the last handle ends the members if kill-on-close was set by then. Reset() empties
 * the table.
 */
#include "support/fake_worker_job.h"

#include <algorithm>
#include <map>

#include "os/process_ids.h"
#include "os/worker_job.h"
#include "support/fake_child_process.h"
#include "support/fake_event.h"
#include "support/fake_identity.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct JobObject : Object {
  explicit JobObject(std::shared_ptr<Job> j) : job(std::move(j)) {}
  const char* Kind() const override { return "job"; }
  // CloseHandle calls this only when no other handle refers to the same object, so a duplicated
  // job handle keeps the members running.
  void OnClose() override {
    job->closed = true;
    // The flag is read at close time, so it also covers processes assigned before it was set.
    if (!job->kill_on_close) return;
    for (auto& member : job->members) EndProcess(member, 0);
  }
  std::shared_ptr<Job> job;
};

struct Table {
  std::vector<uint32_t> accesses;
  std::vector<std::shared_ptr<Job>> jobs;
};

Table& T() {
  static Table table;
  return table;
}
void ResetTable() {
  T() = Table{};
}
const bool registered = (RegisterReset(ResetTable), true);

}  // namespace

const std::vector<uint32_t>& OpenProcessAccesses() {
  return T().accesses;
}

const std::vector<std::shared_ptr<Job>>& Jobs() {
  return T().jobs;
}

bool InSomeJob(const std::shared_ptr<Process>& process) {
  for (auto& job : T().jobs) {
    if (std::find(job->members.begin(), job->members.end(), process) != job->members.end()) {
      return true;
    }
  }
  return false;
}

}  // namespace quor::fake

namespace quor::os {

using fake::T;

Handle OpenProcessById(uint32_t access, uint32_t pid) {
  // Recorded before the open is tried, so masks of failed opens are listed too.
  T().accesses.push_back(access);
  return OpenProcessToWatch(pid);  // the same process table; the fake checks no access
}

Handle CreateInheritableEvent() {
  if (fake::ShouldFail("CreateEventW")) return kNoHandle;
  Handle handle = fake::AddHandle(std::make_shared<fake::Event>());
  fake::SetHandleInheritableFlag(handle, true);
  return handle;
}

Handle CreateJob() {
  if (fake::ShouldFail("CreateJobObjectW")) return kNoHandle;
  auto job = std::make_shared<fake::Job>();
  T().jobs.push_back(job);
  return fake::AddHandle(std::make_shared<fake::JobObject>(job));
}

bool SetJobKillOnClose(Handle job) {
  if (fake::ShouldFail("SetInformationJobObject")) return false;
  auto j = fake::LookupAs<fake::JobObject>(job);
  if (!j) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  j->job->kill_on_close = true;
  return true;
}

bool AssignProcessToJob(Handle job, Handle process) {
  if (fake::ShouldFail("AssignProcessToJobObject")) return false;
  auto j = fake::LookupAs<fake::JobObject>(job);
  auto p = fake::LookupAs<fake::Process>(process);
  // Lookups of both handles must succeed before anything changes; a handle of another kind is
  // treated like one that is not open.
  if (!j || !p) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  j->job->members.push_back(p);
  return true;
}

uint32_t ResumeSuspendedThread(Handle thread) {
  if (fake::ShouldFail("ResumeThread")) return kResumeFailed;
  if (!fake::ResumeChildThread(thread)) {
    SetLastError(kErrorInvalidHandle);
    return kResumeFailed;
  }
  // ResumeThread returns the previous suspend count, which is 1 for a thread suspended once.
  return 1;
}

}  // namespace quor::os
