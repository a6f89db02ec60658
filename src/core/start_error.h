// The one-line report of a failed core start.
#pragma once

namespace quor {

// Writes "QUOR worker: core startup failed: " and the core's error text, at most 512 bytes of
// it with every control byte shown as a space, then a line feed: one line, whatever the text.
void WriteStartError(const char* error_text);

}  // namespace quor
