// The process's standard streams. Standard input may be switched to binary; output and error
// stay text streams, so on Windows "\n" goes out as CR LF.
#pragma once

#include <cstddef>

namespace quor::os {

enum class StdStream { Output, Error };

// No newline translation and no end-of-file character on standard input.
bool SetStdinBinary();

// Blocks until `count` bytes arrived or standard input ended; returns how many were read.
std::size_t ReadStdin(void* buffer, std::size_t count);

// Writes and flushes; a failed write is not reported (there is nobody to tell).
void WriteStd(StdStream stream, const char* text, std::size_t length);

}  // namespace quor::os
