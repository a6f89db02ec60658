// The fake process's wide command line, as CommandLineToArgvW would split it.
#pragma once

#include <string>
#include <vector>

namespace quor::fake {

// By default: the worker's path alone.
void SetCommandLine(std::vector<std::u16string> arguments);

}  // namespace quor::fake
