#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "os/console.h"
#include "os/win32.h"

namespace quor::os {

bool SetStdinBinary() {
  return _setmode(_fileno(stdin), _O_BINARY) != -1;
}

std::size_t ReadStdin(void* buffer, std::size_t count) {
  return std::fread(buffer, 1, count, stdin);
}

void WriteStd(StdStream stream, const char* text, std::size_t length) {
  std::FILE* file = stream == StdStream::Output ? stdout : stderr;
  std::fwrite(text, 1, length, file);
  std::fflush(file);
}

}  // namespace quor::os
