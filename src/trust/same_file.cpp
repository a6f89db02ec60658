/*
 * Compares a reported path with an expected one, first as text and then, if that fails, against
 * the final path the system gives for the expected file. Only the expected path is ever opened;
 * the reported one is treated purely as text.
 */
#include "trust/same_file.h"

#include <cstddef>

#include "common/bounded_text.h"
#include "common/unique_handle.h"
#include "os/files.h"

namespace quor {
namespace {

constexpr std::size_t kFinalPathUnits = 268;
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";

// The loop stops at the first mismatch, so a short string is not read past its NUL.
// "\\?\UNC\server" becomes "UNC\server", which the drive-root test then rejects.
const char16_t* SkipLongPathPrefix(const char16_t* path) {
  for (std::size_t i = 0; i < 4; ++i) {
    if (path[i] != kLongPathPrefix[i]) return path;
  }
  return path + 4;
}

char16_t FoldAscii(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Strings of different length differ at the shorter one's NUL, so neither is read beyond its end.
bool EqualIgnoringAsciiCase(const char16_t* a, const char16_t* b) {
  for (;; ++a, ++b) {
    if (FoldAscii(*a) != FoldAscii(*b)) return false;
    if (*a == 0) return true;
  }
}

bool StartsWithDriveRoot(const char16_t* path) {
  char16_t letter = path[0];
  bool is_letter = (letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z');
  return is_letter && path[1] == u':' && path[2] == u'\\';
}

}  // namespace

bool IsSameFile(const char16_t* actual_path, const char16_t* expected_path) {
  const char16_t* actual = SkipLongPathPrefix(actual_path);
  if (!StartsWithDriveRoot(actual)) return false;
  if (EqualIgnoringAsciiCase(actual, expected_path)) return true;

  UniqueHandle file(os::OpenForQuery(expected_path));
  if (!file) return false;
  BoundedText<char16_t, kFinalPathUnits> final_path;
  uint32_t length = os::GetFinalPathName(file.get(), final_path.data(), kFinalPathUnits);
  file.Reset();
  if (length == 0 || !final_path.AdoptFilled(length)) return false;
  // The final path may carry the long-path prefix too, so it is stripped before comparing.
  return EqualIgnoringAsciiCase(actual, SkipLongPathPrefix(final_path.c_str()));
}

}  // namespace quor
