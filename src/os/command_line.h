// The process's wide command line, split as CommandLineToArgvW splits it.
#pragma once

#include <cstdint>

namespace quor::os {

// Splits GetCommandLineW() with CommandLineToArgvW; `*count` receives the argument count (0
// when splitting fails). When `index` < count, copies that argument into `buffer`; false when
// splitting fails, the argument is absent, or it does not fit in `capacity` with its NUL. The
// vector is released with LocalFree on every path.
bool GetCommandLineArgument(uint32_t index, char16_t* buffer, uint32_t capacity, uint32_t* length,
                            uint32_t* count);

}  // namespace quor::os
