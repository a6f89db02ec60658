// What the package's custom actions make of a worker mode's output: whole lines for the
// installer's log, as the child prints them. Platform-free, so the native tests drive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/worker_modes.h"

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

// The worker's modes the package starts, as the wide text of a command line: the same bytes
// as the worker's own names for them.
template <std::size_t N>
struct WideMode {
  char16_t text[N];
};
template <std::size_t N>
constexpr WideMode<N> Widen(const char (&mode)[N]) {
  WideMode<N> wide{};
  for (std::size_t i = 0; i < N; ++i) wide.text[i] = static_cast<char16_t>(mode[i]);
  return wide;
}
inline constexpr auto kWideCheckInstallDir = Widen(quor::kModeCheckInstallDir);
inline constexpr auto kWideInstallService = Widen(quor::kModeInstallService);
inline constexpr auto kWideRemoveService = Widen(quor::kModeRemoveService);
inline constexpr const char16_t* kModeCheckInstallDir = kWideCheckInstallDir.text;
inline constexpr const char16_t* kModeInstallService = kWideInstallService.text;
inline constexpr const char16_t* kModeRemoveService = kWideRemoveService.text;

}  // namespace quor::setup
