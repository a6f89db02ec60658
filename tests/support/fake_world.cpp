/*
 * Runs the virtual clock, event queue, fault rules and handle table on which the other fakes are
 * built. Time moves only when something waits, sleeps or advances it, and events that fall due run
 * on the way. Seam functions call ShouldFail first, which logs the call and decides whether it
 * fails. Reset() replaces the world and then runs the hooks that other fakes registered at
 * start-up. Once a block hook is set, waits and sleeps go to it instead of the loops here.
 */
#include "support/fake_world.h"

#include <algorithm>

#include "os/clock.h"
#include "os/types.h"

namespace quor::fake {
namespace {

// One value per thread, as in Windows, so a switch between fake threads does not disturb it.
thread_local uint32_t t_last_error = 0;
BlockHook g_block_hook = nullptr;

// A local static exists from its first use, so other files can register hooks during static
// initialisation in whatever order that runs.
std::vector<void (*)()>& ResetHooks() {
  static std::vector<void (*)()> hooks;
  return hooks;
}

}  // namespace

void RunNextEvent() {
  World& w = TheWorld();
  auto it = w.events.begin();
  // An event scheduled for a time already past runs late and does not turn the clock back.
  w.now = std::max(w.now, it->first);
  std::function<void()> action = std::move(it->second);
  // Removed before it runs, because the action may schedule events or wait, and a nested wait
  // would otherwise pick the same entry again.
  w.events.erase(it);
  action();
}

World& TheWorld() {
  static World world;
  return world;
}

void RegisterReset(void (*reset)()) {
  ResetHooks().push_back(reset);
}

void SetBlockHook(BlockHook hook) {
  g_block_hook = hook;
}

void Reset() {
  // The new world must be in place before the hooks run, since they may use it.
  TheWorld() = World{};
  t_last_error = 0;
  for (auto hook : ResetHooks()) hook();
}

uint64_t Now() {
  return TheWorld().now;
}

void At(uint64_t at_ms, std::function<void()> action) {
  // Events with the same time keep their insertion order in the multimap, so they run in the order
  // they were scheduled.
  TheWorld().events.emplace(at_ms, std::move(action));
}

void AdvanceTo(uint64_t until_ms) {
  World& w = TheWorld();
  while (!w.events.empty() && w.events.begin()->first <= until_ms) RunNextEvent();
  w.now = std::max(w.now, until_ms);
}

bool WaitUntil(const std::function<bool()>& ready, uint64_t deadline_ms) {
  if (g_block_hook != nullptr) return g_block_hook(ready, deadline_ms);
  World& w = TheWorld();
  while (!ready()) {
    // An event exactly at the deadline still runs: with a deadline of 100, one at 100 counts and
    // one at 101 does not.
    if (w.events.empty() || w.events.begin()->first > deadline_ms) {
      if (deadline_ms == kForever) {
        throw Deadlock("the logic waits for something no scheduled event will bring");
      }
      w.now = std::max(w.now, deadline_ms);
      // Asked once more because the condition may depend on the clock, which has just moved.
      return ready();
    }
    RunNextEvent();
  }
  return true;
}

void FailCall(const std::string& win32_name, int nth, uint32_t error) {
  // The count starts now, not at the beginning of the run. With nth 2, the next call lowers the
  // countdown to 1 and succeeds, and the one after brings it to 0 and fails.
  TheWorld().fail_rules[win32_name].push_back({nth, error});
}

void FailAllCalls(const std::string& win32_name, uint32_t error) {
  TheWorld().fail_rules[win32_name].push_back({0, error});
}

bool ShouldFail(const std::string& win32_name) {
  World& w = TheWorld();
  // Far more calls than any run makes in one instant: the logic spins without ever waiting.
  constexpr std::size_t kSpinLimit = 1000000;
  if (w.now != w.spin_at) {
    w.spin_at = w.now;
    w.spin_calls = 0;
  }
  if (++w.spin_calls > kSpinLimit) {
    w.spin_calls = 0;
    throw Deadlock("a million seam calls without virtual time moving: a busy loop");
  }
  ++w.call_counts[win32_name];
  w.call_log.push_back(win32_name);
  // Runs before the rules are looked up, so a rule the observer adds can already fail this call.
  if (w.call_observer) w.call_observer(win32_name);
  auto found = w.fail_rules.find(win32_name);
  if (found == w.fail_rules.end()) return false;
  bool fail = false;
  uint32_t error = 0;
  // No early exit: the countdown of every rule for this name must advance on every call. If
  // several match, the last one's error is reported.
  for (FailRule& rule : found->second) {
    if (rule.countdown == 0) {
      fail = true;
      error = rule.error;
    } else if (rule.countdown > 0 && --rule.countdown == 0) {
      fail = true;
      error = rule.error;
      // Must not stay at 0, which means that every call fails.
      rule.countdown = -1;  // spent
    }
  }
  if (fail) os::SetLastError(error);
  return fail;
}

void SetCallObserver(std::function<void(const std::string&)> observer) {
  TheWorld().call_observer = std::move(observer);
}

int CallCount(const std::string& win32_name) {
  auto& counts = TheWorld().call_counts;
  auto found = counts.find(win32_name);
  return found == counts.end() ? 0 : found->second;
}

const std::vector<std::string>& CallLog() {
  return TheWorld().call_log;
}

const std::vector<std::string>& Problems() {
  return TheWorld().problems;
}
void ReportProblem(const std::string& problem) {
  TheWorld().problems.push_back(problem);
}

os::Handle AddHandle(std::shared_ptr<Object> object) {
  World& w = TheWorld();
  std::uintptr_t value = w.next_handle;
  // Values are not reused within a world, so a handle used after its close is not mistaken for a
  // newer one.
  w.next_handle += 4;
  w.handles[value] = std::move(object);
  return static_cast<os::Handle>(value);
}

std::shared_ptr<Object> Lookup(os::Handle handle) {
  auto& handles = TheWorld().handles;
  auto found = handles.find(static_cast<std::uintptr_t>(handle));
  return found == handles.end() ? nullptr : found->second;
}

std::size_t OpenHandleCount() {
  return TheWorld().handles.size();
}

std::vector<std::string> OpenHandleKinds() {
  std::vector<std::string> kinds;
  for (auto& [value, object] : TheWorld().handles) {
    kinds.push_back(std::string(object->Kind()) + "@" + std::to_string(value));
  }
  return kinds;
}

}  // namespace quor::fake

namespace quor::os {

uint32_t LastError() {
  return fake::t_last_error;
}
void SetLastError(uint32_t error) {
  fake::t_last_error = error;
}

bool CloseHandle(Handle handle) {
  if (!IsValid(handle)) return true;
  auto& handles = fake::TheWorld().handles;
  auto found = handles.find(static_cast<std::uintptr_t>(handle));
  if (found == handles.end()) {
    fake::ReportProblem("CloseHandle of a handle that is not open: " +
                        std::to_string(static_cast<std::uintptr_t>(handle)));
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Taken out of the table before the scan, so that any match found there is another handle to the
  // same object.
  std::shared_ptr<fake::Object> object = std::move(found->second);
  handles.erase(found);
  bool last = true;
  for (auto& [value, other] : handles) {
    if (other == object) last = false;
  }
  if (last) object->OnClose();
  return true;
}

uint64_t TickCount64() {
  return fake::TheWorld().now;
}
void Sleep(uint32_t milliseconds) {
  if (fake::g_block_hook != nullptr) {
    // The condition is never true, so only the time limit ends the sleep, and other threads can
    // run meanwhile.
    fake::g_block_hook([] { return false; }, fake::TheWorld().now + milliseconds);
    return;
  }
  fake::AdvanceTo(fake::TheWorld().now + milliseconds);
}

}  // namespace quor::os
