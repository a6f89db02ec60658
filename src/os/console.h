// The process's standard streams. Standard input may be switched to binary; output and error
// stay text streams, so on Windows "\n" goes out as CR LF.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor::os {

enum class StdStream { Output, Error };

// No newline translation and no end-of-file character on standard input.
bool SetStdinBinary();

// Whether standard input is a pipe, where a read that succeeds with 0 bytes is the sender's
// zero-length write rather than the end of input.
bool StdinIsPipe();

// One ReadFile of at most `count` bytes from standard input straight into `buffer`: no runtime
// stream buffer, so what is read exists nowhere else in the process. False with LastError() set;
// a pipe whose sender closed fails with kErrorBrokenPipe.
bool ReadStdinOnce(void* buffer, uint32_t count, uint32_t* got);

// PeekNamedPipe on standard input: how many bytes wait. Fails with kErrorBrokenPipe once the
// sender has closed and everything was read.
bool PeekStdinPipe(uint32_t* available);

// Writes and flushes; a failed write is not reported (there is nobody to tell).
void WriteStd(StdStream stream, const char* text, std::size_t length);

}  // namespace quor::os
