// Whether an executable path a process reports names the file the layout expects.
#pragma once

namespace quor {

// `actual_path` may carry a "\\?\" prefix and must be a drive-letter path; it matches when it
// equals `expected_path` ignoring ASCII letter case, or equals the final path of the file that
// `expected_path` opens (so a junction above the expected file is seen through). A network or
// device path fails before anything is opened.
bool IsSameFile(const char16_t* actual_path, const char16_t* expected_path);

}  // namespace quor
