/*
 * Splits the command line afresh on each call and copies out one argument, so no vector has to be
 * kept or released by callers.
 */
#include <cstring>
#include <cwchar>

#include "os/command_line.h"
#include "os/win32.h"

#include <shellapi.h>

namespace quor::os {

bool GetCommandLineArgument(uint32_t index, char16_t* buffer, uint32_t capacity, uint32_t* length,
                            uint32_t* count) {
  *length = 0;
  *count = 0;
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  *count = argc < 0 ? 0 : static_cast<uint32_t>(argc);
  bool ok = index < *count;
  if (ok) {
    std::size_t units = std::wcslen(argv[index]);
    // Strictly less, to leave room for the NUL: five units need a capacity of 6. When it does not
    // fit, `*count` is still valid.
    ok = units < capacity;
    if (ok) {
      std::memcpy(buffer, argv[index], (units + 1) * sizeof(wchar_t));
      *length = static_cast<uint32_t>(units);
    }
  }
  ::LocalFree(argv);
  return ok;
}

}  // namespace quor::os
