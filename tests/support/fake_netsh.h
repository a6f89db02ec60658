// netsh.exe for the fake OS: children started as "<system directory>\netsh.exe" are answered by
// the shared netsh model, on a state the test sets up and inspects.
#pragma once

#include <string>
#include <vector>

#include "support/netsh_model.h"

namespace quor::fake {

struct FakeNetsh {
  netsh_model::State state;
  struct Invocation {
    std::vector<std::string> args;
    bool marker_set = false;   // KillSwitchBlock read as DWORD 1 when this run started
    bool carried_out = false;  // reached the point where its change takes effect
  };
  std::vector<Invocation> runs;

  // The arguments of each run, joined by single spaces.
  std::vector<std::string> Commands() const;
  void SetAllPolicies(const std::string& policy);
  void AddRule(const std::string& name, std::vector<std::string> parameters = {});
  void Behave(const std::string& match, const std::string& kind, uint64_t value);
};

// Valid until the next Reset(); other children keep the default behaviour.
FakeNetsh& InstallFakeNetsh();

bool KillSwitchMarkerIsSet();

}  // namespace quor::fake
