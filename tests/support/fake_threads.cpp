// The fake's cooperative threads, waits with a time limit, and the process's forced end.
#include "support/fake_threads.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "os/object_wait.h"
#include "os/process_ids.h"
#include "os/thread.h"
#include "support/fake_world.h"

namespace quor::fake {

void FreeAllHeapBlocks();  // fake_streams.cpp

namespace {

struct ThreadObject : Object {
  const char* Kind() const override { return "thread"; }
  bool Signalled() const override { return finished; }
  bool finished = false;
};

// Unwinds a thread that is still blocked when the world is reset.
struct ThreadKilled {};

struct FakeThread {
  int id = 0;
  bool waiting = false;  // blocked in a seam call, or not started yet
  bool finished = false;
  std::function<bool()> ready;
  uint64_t deadline = 0;
  std::shared_ptr<ThreadObject> object;
  os::ThreadRoutine routine = nullptr;
  void* parameter = nullptr;
};

struct Scheduler {
  std::mutex mutex;
  std::condition_variable turn;
  int running = 0;
  std::vector<std::unique_ptr<FakeThread>> threads;  // [0] is the test's own thread
  bool killing = false;
  bool deadlock = false;
  std::optional<uint32_t> terminated;
  int started = 0;
};

// Never destroyed: a finished thread may still be leaving the scheduler's lock when the
// process exits.
Scheduler& S() {
  static Scheduler* s = new Scheduler;
  return *s;
}

thread_local int t_self = 0;

void EnsureMainThread() {
  if (S().threads.empty()) {
    S().threads.push_back(std::make_unique<FakeThread>());
  }
}

bool Runnable(const FakeThread& t) {
  if (!t.waiting || t.finished) return false;
  if (S().terminated || S().killing) return true;
  if (t.deadline != kForever && TheWorld().now >= t.deadline) return true;
  return t.ready();
}

FakeThread* NextRunnable(int self) {
  for (auto& t : S().threads) {
    if (t->id != self && Runnable(*t)) return t.get();
  }
  return nullptr;
}

// The earliest time a waiting thread's time limit ends, kForever when none has one.
uint64_t EarliestDeadline() {
  uint64_t earliest = kForever;
  for (auto& t : S().threads) {
    if (t->waiting && !t->finished) earliest = std::min(earliest, t->deadline);
  }
  return earliest;
}

// Moves virtual time to the next thing that can happen; false when nothing ever will.
bool AdvanceToNextHappening() {
  World& w = TheWorld();
  uint64_t deadline = EarliestDeadline();
  if (!w.events.empty() && w.events.begin()->first <= deadline) {
    RunNextEvent();
    return true;
  }
  if (deadline == kForever) return false;
  w.now = std::max(w.now, deadline);
  return true;
}

void HandTo(int id) {
  std::lock_guard<std::mutex> lock(S().mutex);
  S().running = id;
  S().turn.notify_all();
}

void WaitForTurn() {
  std::unique_lock<std::mutex> lock(S().mutex);
  S().turn.wait(lock, [] { return S().running == t_self; });
}

void SwitchTo(int id) {
  HandTo(id);
  WaitForTurn();
}

void ThrowIfEnded() {
  if (S().terminated) throw ProcessTerminated{*S().terminated};
  if (S().killing && t_self != 0) throw ThreadKilled{};
  if (S().deadlock && t_self == 0) {
    S().deadlock = false;
    throw Deadlock("every thread waits for something no scheduled event will bring");
  }
}

bool Block(const std::function<bool()>& ready, uint64_t deadline) {
  FakeThread& self = *S().threads[t_self];
  for (;;) {
    ThrowIfEnded();
    if (ready()) return true;
    if (deadline != kForever && TheWorld().now >= deadline) return false;
    self.ready = ready;
    self.deadline = deadline;
    self.waiting = true;
    if (FakeThread* next = NextRunnable(self.id)) {
      SwitchTo(next->id);
    } else if (!AdvanceToNextHappening()) {
      self.waiting = false;
      if (t_self == 0) throw Deadlock("every thread waits for something no event will bring");
      S().deadlock = true;
      SwitchTo(0);
    }
    self.waiting = false;
  }
}

// A finished thread hands its turn to the next thread that can go on.
void PassOn(int self) {
  for (;;) {
    if (FakeThread* next = NextRunnable(self)) {
      HandTo(next->id);
      return;
    }
    if (!AdvanceToNextHappening()) {
      S().deadlock = true;
      HandTo(0);
      return;
    }
  }
}

void ThreadBody(FakeThread* t) {
  t_self = t->id;
  WaitForTurn();
  t->waiting = false;
  try {
    ThrowIfEnded();
    t->routine(t->parameter);
  } catch (const ProcessTerminated&) {
  } catch (const ThreadKilled&) {
  } catch (const Deadlock&) {
    S().deadlock = true;
  }
  t->finished = true;
  t->object->finished = true;
  PassOn(t->id);
}

void ResetThreads() {
  Scheduler& s = S();
  EnsureMainThread();
  FakeThread& main = *s.threads[0];
  s.killing = true;
  for (auto& t : s.threads) {
    if (t->id == 0 || t->finished) continue;
    FakeThread* victim = t.get();
    main.ready = [victim] { return victim->finished; };
    main.deadline = kForever;
    main.waiting = true;
    SwitchTo(victim->id);
    main.waiting = false;
  }
  s.threads.clear();
  s.killing = false;
  s.deadlock = false;
  s.terminated.reset();
  s.running = 0;
  s.started = 0;
  EnsureMainThread();
  SetBlockHook(nullptr);
  // Whatever the unwound threads did belongs to no test.
  TheWorld().problems.clear();
}
const bool registered = (RegisterReset(ResetThreads), true);

}  // namespace

std::optional<uint32_t> TerminatedWith() {
  return S().terminated;
}

void ReclaimTerminatedProcess() {
  World& w = TheWorld();
  while (!w.handles.empty()) os::CloseHandle(static_cast<os::Handle>(w.handles.begin()->first));
  FreeAllHeapBlocks();
}

int ThreadsStarted() {
  return S().started;
}

}  // namespace quor::fake

namespace quor::os {

Handle StartThread(ThreadRoutine routine, void* parameter) {
  if (fake::ShouldFail("CreateThread")) return kNoHandle;
  fake::Scheduler& s = fake::S();
  fake::EnsureMainThread();
  auto t = std::make_unique<fake::FakeThread>();
  t->id = static_cast<int>(s.threads.size());
  t->routine = routine;
  t->parameter = parameter;
  t->object = std::make_shared<fake::ThreadObject>();
  t->waiting = true;
  t->deadline = fake::kForever;
  t->ready = [] { return true; };
  fake::FakeThread* raw = t.get();
  s.threads.push_back(std::move(t));
  ++s.started;
  fake::SetBlockHook(fake::Block);
  // Detached: its end is the object's signal, and it leaves its turn before it returns.
  std::thread(fake::ThreadBody, raw).detach();
  return fake::AddHandle(raw->object);
}

uint32_t WaitForObject(Handle handle, uint32_t timeout_ms) {
  if (fake::ShouldFail("WaitForSingleObject")) return kWaitFailed;
  auto object = fake::Lookup(handle);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return kWaitFailed;
  }
  uint64_t deadline = timeout_ms == kInfinite ? fake::kForever : fake::Now() + timeout_ms;
  return fake::WaitUntil([object] { return object->Signalled(); }, deadline) ? kWaitObject0
                                                                             : kWaitTimeout;
}

void TerminateOwnProcess(uint32_t exit_code) {
  fake::ShouldFail("TerminateProcess");
  fake::S().terminated = exit_code;
  throw fake::ProcessTerminated{exit_code};
}

}  // namespace quor::os
