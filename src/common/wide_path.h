// The fixed path buffer: 260 UTF-16 units including the NUL (the Windows path limit).
#pragma once

#include <cstddef>

#include "common/bounded_text.h"

namespace quor {

inline constexpr std::size_t kMaxPath = 260;
using WidePath = BoundedText<char16_t, kMaxPath>;

}  // namespace quor
