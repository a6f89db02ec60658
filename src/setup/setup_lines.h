// What the package's custom actions make of a worker mode's output: whole lines for the
// installer's log, as the child prints them. Platform-free, so the native tests drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quor::setup {

// The lines a child prints arrive in pieces of any size; each complete line is passed on once,
// without its CR LF, with bytes outside printable ASCII shown as '?' (the worker prints ASCII;
// anything else is not trusted into the log), empty lines dropped and a line longer than
// kMaxLine cut there. Finish passes on a last line that ended without a newline.
class LineSplitter {
 public:
  static constexpr std::size_t kMaxLine = 1024;
  void Feed(const char* bytes, std::size_t count, std::vector<std::string>* lines);
  void Finish(std::vector<std::string>* lines);

 private:
  void Emit(std::vector<std::string>* lines);
  std::string pending_;
  bool cut_ = false;  // the rest of an over-long line is dropped
};

// The fields of a deferred action's CustomActionData: '|' separates them (no path holds one).
// Exactly `count` fields, or false.
bool SplitActionData(const std::u16string& data, std::size_t count,
                     std::vector<std::u16string>* fields);

// The names of the worker's modes the package starts, in one place.
inline constexpr char16_t kModeCheckInstallDir[] = u"--check-install-dir";
inline constexpr char16_t kModeInstallService[] = u"--install-service";
inline constexpr char16_t kModeRemoveService[] = u"--remove-service";

}  // namespace quor::setup
