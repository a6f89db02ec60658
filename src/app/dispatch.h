// The single entry: picks one mode by the exact argument count and first argument.
#pragma once

namespace quor {

int DispatchMode(int argc, char** argv);

}  // namespace quor
