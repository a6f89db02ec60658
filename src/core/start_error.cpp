/*
 * Builds the whole failure line in a fixed buffer and sends it to standard error in one call.
 */
#include "core/start_error.h"

#include "common/bounded_text.h"
#include "core/standalone.h"
#include "os/console.h"

namespace quor {

void WriteStartError(const char* error_text) {
  static constexpr char kPrefix[] = "QUOR worker: core startup failed: ";
  // sizeof kPrefix already counts a NUL, so the longest text and the line feed fit and the Append
  // results need no check.
  BoundedText<char, sizeof kPrefix + kMaxStartErrorBytes + 1> line;
  line.Append(kPrefix);
  for (std::size_t i = 0; i < kMaxStartErrorBytes && error_text[i] != 0; ++i) {
    // As signed chars, bytes from 0x80 up would compare below 0x20 and turn into spaces.
    auto byte = static_cast<unsigned char>(error_text[i]);
    line.Append(byte < 0x20 ? ' ' : error_text[i]);
  }
  line.Append('\n');
  os::WriteStd(os::StdStream::Error, line.c_str(), line.size());
}

}  // namespace quor
