// How the package's custom actions run a worker mode: no window, no standard input, standard
// output and error on one pipe, every line into the installer's log as it comes, and a deadline
// that covers the whole child (reads are polled, never left to block; a child still running at
// the deadline is ended). A failure becomes the action's 1603 with its reason as the installer's
// error. Over the OS seam, with the installer behind InstallerLog, so the native tests drive it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quor::setup {

inline constexpr uint32_t kInstallFailure = 1603;  // ERROR_INSTALL_FAILURE

// The installer's side: Info is an INSTALLMESSAGE_INFO line, Error the action's failure reason
// (the Error table's entry, INSTALLMESSAGE_ERROR).
class InstallerLog {
 public:
  virtual void Info(const std::u16string& line) = 0;
  virtual void Error(const std::u16string& reason) = 0;

 protected:
  ~InstallerLog() = default;
};

enum class ModeRun { Exited, TimedOut, NotStarted };

// Runs `exe` with `command_line`; each line it prints goes to `log` as "<line>" and into
// `lines`. `*exit_code` is set when it exited.
ModeRun RunWorkerMode(InstallerLog& log, const std::u16string& exe, std::u16string command_line,
                      uint32_t deadline_ms, uint32_t* exit_code, std::vector<std::string>* lines);

// `"<exe>" <mode>`, then ` "<folder>"` with the folder's trailing backslashes doubled so that the
// closing quote stays a quote for the worker's command-line split. False for a folder that holds
// a quote (no Windows path does).
bool FormatModeCommandLine(const std::u16string& exe, const char16_t* mode,
                           const std::u16string* folder, std::u16string* line);

// A worker mode as one step of an action, `what` naming it in the log: 0 after "<what>: done",
// else kInstallFailure after Error("<what> failed (exit code N): <its first line>"), "<what>: the
// worker could not be started (E)" or "<what>: the worker did not finish within S s".
uint32_t RunModeStep(InstallerLog& log, const std::u16string& exe, const char16_t* mode,
                     const std::u16string& what, uint32_t deadline_ms);

}  // namespace quor::setup
