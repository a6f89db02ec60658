// The fake's environment as a whole block, and its Windows folder.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quor::fake {

// The block GetEnvironmentStringsW would hand out, entry by entry ("NAME=value", or hidden
// entries such as "=C:=C:\\Temp", set with SetEnv(u"=C:", u"C:\\Temp")).
std::vector<std::u16string> EnvironmentEntries();

// Default C:\Windows; an empty path makes GetSystemWindowsDirectoryW fail.
void SetWindowsFolder(const std::u16string& path);

// Environment blocks handed out and not yet released.
int EnvironmentBlocksOutstanding();

}  // namespace quor::fake
