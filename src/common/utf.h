// Strict UTF-16 to UTF-8 conversion, as WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS): an
// unpaired surrogate fails the whole conversion instead of becoming U+FFFD.
#pragma once

#include <cstddef>
#include <string>

namespace quor {

// Converts text[0, length). With out == nullptr only sizes; otherwise writes at most `capacity`
// bytes (no NUL is added). False on invalid UTF-16 or when the result does not fit.
bool Utf16ToUtf8(const char16_t* text, std::size_t length, char* out, std::size_t capacity,
                 std::size_t* written);

// The reverse, rejecting malformed, overlong and surrogate-coded UTF-8.
bool Utf8ToUtf16(const char* text, std::size_t length, char16_t* out, std::size_t capacity,
                 std::size_t* written);

// For showing text that need not be valid (a file name): the UTF-8 of NUL-terminated UTF-16
// with every unpaired surrogate as U+FFFD.
std::string Utf16ToUtf8Lossy(const char16_t* text);

}  // namespace quor
