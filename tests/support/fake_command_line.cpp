/*
 * Keeps one argument list, which tests replace whole and GetCommandLineArgument copies out one
 * entry at a time. A reset puts the default module path back.
 */
#include "support/fake_command_line.h"

#include <cstring>

#include "os/command_line.h"
#include "support/fake_os.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

std::vector<std::u16string>& Arguments() {
  static std::vector<std::u16string> arguments;
  return arguments;
}

void ResetCommandLine() {
  Arguments() = {kDefaultModulePath};
}
const bool registered = (RegisterReset(ResetCommandLine), true);

}  // namespace

void SetCommandLine(std::vector<std::u16string> arguments) {
  Arguments() = std::move(arguments);
}

}  // namespace quor::fake

namespace quor::os {

bool GetCommandLineArgument(uint32_t index, char16_t* buffer, uint32_t capacity, uint32_t* length,
                            uint32_t* count) {
  *length = 0;
  *count = 0;
  if (fake::ShouldFail("CommandLineToArgvW")) return false;
  const std::vector<std::u16string>& arguments = fake::Arguments();
  *count = static_cast<uint32_t>(arguments.size());
  // The count is already set, so a caller learns it even from a failed call. The extra one is the
  // terminator: five characters need a capacity of 6, while the reported length is 5.
  if (index >= arguments.size() || arguments[index].size() + 1 > capacity) return false;
  std::memcpy(buffer, arguments[index].c_str(), (arguments[index].size() + 1) * sizeof(char16_t));
  *length = static_cast<uint32_t>(arguments[index].size());
  return true;
}

}  // namespace quor::os
