// Both launch arguments, judged against an independent reading of their rules: the same
// verdict, and on acceptance the same process id and hex part, or the same three handle values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tunnel/handshake_arguments.h"

namespace {

void Require(bool holds) {
  if (!holds) std::abort();
}

bool AllOf(const std::string& text, const char* allowed) {
  for (char c : text) {
    if (c == 0 || std::strchr(allowed, c) == nullptr) return false;
  }
  return true;
}

// "<pid>:<hex>": split at the first ':'.
bool ReadClientPipe(const std::string& argument, uint32_t* pid, std::string* hex) {
  std::size_t colon = argument.find(':');
  if (colon == std::string::npos) return false;
  std::string digits = argument.substr(0, colon);
  std::string rest = argument.substr(colon + 1);
  if (digits.empty() || digits.size() > 10 || !AllOf(digits, "0123456789")) return false;
  if (rest.size() != 32 || !AllOf(rest, "0123456789abcdef")) return false;
  // Conversion as an unsigned 32-bit number that saturates past 32 bits.
  unsigned long long value = std::stoull(digits);
  if (value > 4294967295ull) value = 4294967295ull;
  if (value < 4 || value > 4294967294ull) return false;
  *pid = static_cast<uint32_t>(value);
  *hex = rest;
  return true;
}

// "<pipe>:<process>:<event>": exactly three fields between the colons.
bool ReadHandoff(const std::string& argument, uint64_t values[3]) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t colon = argument.find(':', start);
    fields.push_back(argument.substr(start, colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (fields.size() != 3) return false;
  for (int i = 0; i < 3; ++i) {
    const std::string& f = fields[i];
    if (f.empty() || f.size() > 10 || !AllOf(f, "0123456789")) return false;
    if (f.size() > 1 && f[0] == '0') return false;
    unsigned long long value = std::stoull(f);
    if (value < 1 || value > 4294967295ull || value % 4 != 0) return false;
    values[i] = value;
  }
  return values[0] != values[1] && values[1] != values[2] && values[0] != values[2];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace quor;
  // The argument is a C string: it ends at the first NUL.
  std::string argument(reinterpret_cast<const char*>(data), size);
  argument = argument.substr(0, argument.find('\0'));

  uint32_t expected_pid = 0;
  std::string expected_hex;
  bool client_ok = ReadClientPipe(argument, &expected_pid, &expected_hex);
  uint32_t pid = 0;
  const char* hex = nullptr;
  bool parsed = ParseClientPipeArgument(argument.c_str(), &pid, &hex);
  Require(parsed == client_ok);
  if (parsed) {
    Require(pid == expected_pid);
    Require(hex >= argument.c_str() && hex < argument.c_str() + argument.size());
    Require(std::string(hex) == expected_hex);
  }

  uint64_t expected[3] = {0, 0, 0};
  bool handoff_ok = ReadHandoff(argument, expected);
  HandoffHandleValues values;
  bool handed = ParseServiceHandoffArgument(argument.c_str(), &values);
  Require(handed == handoff_ok);
  if (handed) {
    Require(values.pipe == expected[0] && values.process == expected[1] &&
            values.event == expected[2]);
  }
  return 0;
}
