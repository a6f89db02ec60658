// A model of netsh's "advfirewall" context, shared by the fake OS and the fake netsh.exe that the
// Wine tests install: the three profiles' firewall policy, named rules, and answers shaped like
// netsh's (CR LF lines, "Ok.", "No rules match the specified criteria." with exit code 1).
// Platform-free and independent of the worker's own code, so it judges the worker from outside.
//
// It can also be told to misbehave. A run goes: stall (output open, nothing written), flood
// (filler bytes), the command itself (state changed only on success), its output, linger
// (output closed, process alive), exit.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::netsh_model {

inline constexpr int kProfileCount = 3;
inline constexpr const char* kProfileNames[kProfileCount] = {"Domain", "Private", "Public"};
inline constexpr char kAllowingPolicy[] = "blockinbound,allowoutbound";
inline constexpr char kBlockingPolicy[] = "blockinbound,blockoutbound";

struct Rule {
  std::string name;
  std::vector<std::string> parameters;  // the arguments after name=..., as received
};

// Applies to every run whose arguments, joined by single spaces, contain `match` ("*": all).
//   stall N       wait N ms before anything
//   flood N       write N filler bytes first
//   fail N        change nothing, print an error, exit with N
//   fail-after N  carry the command out, then exit with N
//   linger N      close the output, then stay alive for N ms
struct Behaviour {
  std::string match;
  std::string kind;
  uint64_t value = 0;
};

struct State {
  std::string policy[kProfileCount] = {kAllowingPolicy, kAllowingPolicy, kAllowingPolicy};
  std::vector<Rule> rules;
  std::vector<Behaviour> behaviours;
};

struct Run {
  uint64_t stall_ms = 0;
  std::size_t flood_bytes = 0;
  std::string output;
  uint32_t exit_code = 0;
  uint64_t linger_ms = 0;
  State after;  // the state once the command ran (equal to the state before when it failed)
};

// What running `args` (the arguments after the program name) on `state` does.
Run Plan(const std::vector<std::string>& args, const State& state);

// The filler of a flood: printable, and different at every offset within 61 bytes.
std::string FloodBytes(std::size_t count);

// The state file: one tab-separated record a line ("policy", "rule", "behave").
std::string SaveState(const State& state);
bool LoadState(const std::string& text, State* state);

// Splits a Windows command line as CommandLineToArgvW does, dropping the program name.
std::vector<std::string> SplitCommandLine(const std::string& command_line);

}  // namespace quor::netsh_model
