// Internal to the fake: the shared world state its seam files use.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_os.h"

namespace quor::fake {

struct FailRule {
  int countdown;  // fails when it reaches 1; 0 = every call
  uint32_t error;
};

struct World {
  uint64_t now = 0;
  uint64_t next_sequence = 0;
  std::multimap<uint64_t, std::function<void()>> events;
  std::map<std::string, std::vector<FailRule>> fail_rules;
  std::map<std::string, int> call_counts;
  std::vector<std::string> call_log;  // every counted call, in order
  std::function<void(const std::string&)> call_observer;
  std::vector<std::string> problems;
  std::map<std::uintptr_t, std::shared_ptr<Object>> handles;
  std::uintptr_t next_handle = 0x100;
  // Counted calls since virtual time last moved: a loop that never waits is a spin.
  uint64_t spin_at = 0;
  std::size_t spin_calls = 0;
};

World& TheWorld();
// Runs the earliest scheduled event, moving time to it; there must be one.
void RunNextEvent();

// Hooks other fake files register to clear their own state on Reset().
void RegisterReset(void (*reset)());

// While the thread scheduler has a second thread, every blocking call (WaitUntil, Sleep) of
// every thread goes through it instead; nullptr restores plain single-threaded waiting.
using BlockHook = bool (*)(const std::function<bool()>& ready, uint64_t deadline_ms);
void SetBlockHook(BlockHook hook);

}  // namespace quor::fake
