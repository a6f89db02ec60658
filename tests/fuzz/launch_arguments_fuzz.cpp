// Both tunnel launch arguments through the worker's parsers, judged against a plain reading of
// their grammar: "<pid>:<32 hex>" and "<pipe>:<process>:<event>".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "tunnel/handshake_arguments.h"

namespace {

// Aborting is what makes a broken rule visible to the fuzzer, which records a crash and the input
// behind it.
void Require(bool holds) {
  if (!holds) std::abort();
}

// The ten-character cap keeps std::stoull from throwing: 9999999999 still fits in 64 bits. Whether
// the number fits in 32 bits is left to the callers.
bool AllDigits(const std::string& text) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Starts with one empty part, so n colons give n + 1 parts and empty fields survive: "4::8"
// becomes "4", "" and "8".
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts(1);
  for (char c : text) {
    if (c == ':') {
      parts.emplace_back();
    } else {
      parts.back() += c;
    }
  }
  return parts;
}

// Accepted with this pid, or -1.
int64_t ExpectedClientPipePid(const std::string& text) {
  std::vector<std::string> parts = Split(text);
  // A second colon anywhere makes three parts and refuses the text, even inside the hex.
  if (parts.size() != 2 || !AllDigits(parts[0]) || parts[1].size() != 32) return -1;
  for (char c : parts[1]) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return -1;
  }
  uint64_t pid = std::stoull(parts[0]);
  // Leading zeros are accepted here, so "0004" gives 4, while 4294967295 gives -1. No accepted pid
  // can be mistaken for -1.
  return pid >= 4 && pid <= 4294967294u ? static_cast<int64_t>(pid) : -1;
}

bool ExpectedHandoff(const std::string& text, uint64_t values[3]) {
  std::vector<std::string> parts = Split(text);
  if (parts.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    // AllDigits has refused an empty part, so its first character exists. Refusing a leading '0'
    // also rules out zero, which would pass the multiple-of-4 test below.
    if (!AllDigits(parts[i]) || parts[i][0] == '0') return false;
    values[i] = std::stoull(parts[i]);
    if (values[i] > 4294967295u || values[i] % 4 != 0) return false;
  }
  return values[0] != values[1] && values[0] != values[2] && values[1] != values[2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // A command-line argument ends at its NUL; an exact heap copy lets ASan see any overread.
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.substr(0, text.find('\0'));
  std::vector<char> argument(text.begin(), text.end());
  argument.push_back('\0');

  uint32_t pid = 0;
  const char* hex = nullptr;
  bool pipe_ok = quor::ParseClientPipeArgument(argument.data(), &pid, &hex);
  int64_t expected_pid = ExpectedClientPipePid(text);
  Require(pipe_ok == (expected_pid >= 0));
  if (pipe_ok) {
    Require(pid == expected_pid);
    // The parser must point into the argument it was given, just past the first colon, and not at
    // a copy.
    Require(hex == argument.data() + text.find(':') + 1);
  }

  quor::HandoffHandleValues values;
  uint64_t expected[3] = {0, 0, 0};
  bool handoff_ok = quor::ParseServiceHandoffArgument(argument.data(), &values);
  // ExpectedHandoff may leave some values filled when it refuses, so they are compared only after
  // acceptance.
  Require(handoff_ok == ExpectedHandoff(text, expected));
  if (handoff_ok) {
    Require(values.pipe == expected[0] && values.process == expected[1] &&
            values.event == expected[2]);
  }
  return 0;
}
