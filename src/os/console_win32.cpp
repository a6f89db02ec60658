/*
 * Reads standard input through its system handle and writes output and error through the C
 * runtime's streams.
 */
#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "os/console.h"
#include "os/win32.h"

namespace quor::os {

bool SetStdinBinary() {
  // This changes only the runtime's descriptor; ReadStdinOnce goes to the system handle and gets
  // raw bytes in either mode.
  return _setmode(_fileno(stdin), _O_BINARY) != -1;
}

bool StdinIsPipe() {
  return ::GetFileType(::GetStdHandle(STD_INPUT_HANDLE)) == FILE_TYPE_PIPE;
}

bool PeekStdinPipe(uint32_t* available) {
  DWORD waiting = 0;
  BOOL ok =
      ::PeekNamedPipe(::GetStdHandle(STD_INPUT_HANDLE), nullptr, 0, nullptr, &waiting, nullptr);
  *available = ok ? waiting : 0;
  return ok != FALSE;
}

bool ReadStdinOnce(void* buffer, uint32_t count, uint32_t* got) {
  DWORD read = 0;
  // Blocks until something arrives; a pipe may deliver fewer than `count` bytes.
  BOOL ok = ::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer, count, &read, nullptr);
  *got = ok ? read : 0;
  return ok != FALSE;
}

void WriteStd(StdStream stream, const char* text, std::size_t length) {
  std::FILE* file = stream == StdStream::Output ? stdout : stderr;
  std::fwrite(text, 1, length, file);
  // Flushed at once, so text is not left in the buffer if the process ends abruptly.
  std::fflush(file);
}

}  // namespace quor::os
