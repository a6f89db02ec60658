#include "support/fake_worker_job.h"

#include <algorithm>
#include <map>

#include "os/worker_job.h"
#include "support/fake_child_process.h"
#include "support/fake_event.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct JobObject : Object {
  explicit JobObject(std::shared_ptr<Job> j) : job(std::move(j)) {}
  const char* Kind() const override { return "job"; }
  void OnClose() override {
    job->closed = true;
    if (!job->kill_on_close) return;
    for (auto& member : job->members) EndProcess(member, 0);
  }
  std::shared_ptr<Job> job;
};

struct Table {
  std::map<uint32_t, std::shared_ptr<Process>> processes;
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

std::shared_ptr<Process> AddRunningProcess(uint32_t pid, const std::u16string& image_path,
                                           uint32_t session) {
  auto process = std::make_shared<Process>();
  process->pid = pid;
  process->image_path = image_path;
  process->session = session;
  T().processes[pid] = process;
  return process;
}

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
  T().accesses.push_back(access);
  if (fake::ShouldFail("OpenProcess")) return kNoHandle;
  auto found = T().processes.find(pid);
  if (found == T().processes.end()) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER: no such process
    return kNoHandle;
  }
  Handle handle = fake::AddHandle(found->second);
  fake::SetHandleInheritableFlag(handle, false);
  return handle;
}

bool GetProcessSessionId(uint32_t pid, uint32_t* session) {
  *session = 0;
  if (fake::ShouldFail("ProcessIdToSessionId")) return false;
  auto found = T().processes.find(pid);
  if (found == T().processes.end()) {
    SetLastError(87);
    return false;
  }
  *session = found->second->session;
  return true;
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
  return 1;
}

}  // namespace quor::os
