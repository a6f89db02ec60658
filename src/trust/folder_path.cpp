/*
 * Checks installation folder paths as plain text, by length, drive prefix and forbidden sequences,
 * and tests containment by comparing prefixes.
 */
#include "trust/folder_path.h"

#include "os/security.h"

namespace quor {
namespace {

constexpr std::size_t kMinFolderUnits = 4;
constexpr std::size_t kMaxFolderUnits = 159;

bool IsAsciiLetter(char16_t c) {
  return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

}  // namespace

bool IsAcceptableFolderPath(const char16_t* path, std::size_t length) {
  if (length < kMinFolderUnits || length > kMaxFolderUnits) return false;
  if (!IsAsciiLetter(path[0]) || path[1] != u':' || path[2] != u'\\') return false;
  // The minimum length of 4 makes index 3 readable here.
  if (path[3] == u'\\' || path[length - 1] == u'\\') return false;
  for (std::size_t i = 0; i + 2 < length; ++i) {
    // A name that merely starts with two dots, such as "C:\..data", is refused as well.
    if (path[i] == u'\\' && path[i + 1] == u'.' && path[i + 2] == u'.') return false;
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (path[i] == u'/' || (i >= 2 && path[i] == u':')) return false;
  }
  return true;
}

void TrimTrailingBackslashes(WidePath* path) {
  while (path->size() > 3 && (*path)[path->size() - 1] == u'\\') path->Truncate(path->size() - 1);
}

bool IsInsideFolder(const char16_t* path, std::size_t length, const char16_t* folder,
                    std::size_t folder_length) {
  if (folder_length == 0 || length < folder_length) return false;
  if (!os::EqualIgnoringCase(path, folder_length, folder, folder_length)) return false;
  // The boundary test keeps "C:\Apps2" from counting as inside "C:\Apps"; testing the length first
  // avoids looking for a unit after the end.
  return length == folder_length || path[folder_length] == u'\\';
}

}  // namespace quor
