// Child processes of the fake: what CreateProcessW was given, and a scripted life for each child
// (output written on a virtual-time schedule into an anonymous pipe with a bounded buffer,
// pauses, closing the output, exiting), so a tool can be made to stall, flood, fail or linger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_os.h"
#include "support/fake_process.h"

namespace quor::fake {

inline constexpr char16_t kDefaultSystemDirectory[] = u"C:\\windows\\system32";
inline constexpr std::size_t kDefaultPipeCapacity = 4096;

// One step of a child's life; steps run in order from its creation.
struct ChildStep {
  enum class Kind { Write, Pause, Do, CloseOutput, ShareOutput, Exit };
  Kind kind = Kind::Exit;
  std::string bytes;             // Write: blocks while the pipe is full, as a real writer does
  uint64_t ms = 0;               // Pause; kForever never resumes; ShareOutput: how long
  uint32_t exit_code = 0;        // Exit
  std::function<void()> action;  // Do: a side effect at this point (e.g. a firewall change)
};
ChildStep Write(std::string bytes);
ChildStep Pause(uint64_t ms);
ChildStep Do(std::function<void()> action);
ChildStep CloseOutput();
// The child's console host takes a copy of its output's write end (as a headless conhost does
// with the handles a console child inherits) and holds it for `ms` (kForever: for good), also
// after the child has exited.
ChildStep ShareOutput(uint64_t ms);
ChildStep Exit(uint32_t exit_code);
// A script that ends without Exit ends with exit code 0.
using ChildScript = std::vector<ChildStep>;

// What the logic asked CreateProcessW for.
struct ChildLaunch {
  std::u16string application;
  std::u16string command_line;
  std::u16string current_directory;
  uint32_t creation_flags = 0;
  bool std_input_null = false;
  bool std_output_is_pipe = false;  // standard output is an anonymous pipe's write end
  bool std_error_is_std_output = false;
  bool std_error_is_pipe = false;      // standard error is an anonymous pipe's write end
  std::vector<std::string> inherited;  // kinds of the handles in the handle list
  // Kinds of every handle of the logic that was inheritable at the call (what would leak into
  // a child started without a handle list).
  std::vector<std::string> inheritable_at_launch;
};

// A started child; stays observable after the logic closed its handles.
struct Child {
  ChildLaunch launch;
  std::shared_ptr<Process> process;
  uint64_t started_at = 0;
  std::size_t bytes_written = 0;  // into its output pipe
  bool output_closed = false;
  bool terminated = false;
  uint32_t terminate_exit_code = 0;
  bool suspended = false;    // created suspended and not resumed yet: its script waits
  std::string input;         // what the logic wrote into its standard input pipe
  bool input_ended = false;  // the logic closed its last write end of that pipe
};

// Decides each new child's script; by default a child exits with 0 at once, writing nothing.
void SetChildBehaviour(std::function<ChildScript(const ChildLaunch&)> behaviour);
// The behaviour in force (to wrap it, answering some children and passing others on).
std::function<ChildScript(const ChildLaunch&)> CurrentChildBehaviour();
// Every child started so far, in order.
const std::vector<std::shared_ptr<Child>>& Children();

// ResumeThread of a child's main thread: false when `thread` is not one. A suspended child's
// script starts here.
bool ResumeChildThread(os::Handle thread);
// Ends a process from outside (a job closing, say): a child's script stops there.
void EndProcess(const std::shared_ptr<Process>& process, uint32_t exit_code);
// The inherit flag the fake keeps for a handle of the logic's.
bool HandleInheritable(os::Handle handle);
void SetHandleInheritableFlag(os::Handle handle, bool inheritable);

// Kinds of the logic's handles that are inheritable now: what a CreateProcessW with inheritance
// on, made by another thread at this moment, would hand its child.
std::vector<std::string> InheritableHandleKinds();
// A child with a console of its own can be joined (AttachConsole) only this long after its
// creation (default 0), as a console not made yet.
void SetChildConsoleDelay(uint64_t ms);
// A child that reads at most this much of its standard input (0, the default: all of it);
// a write past it blocks until the child is gone and then fails with 109.
void SetUnreadInputLimit(std::size_t bytes);

void SetSystemDirectory(const std::u16string& path);
// The buffer of each new anonymous pipe (default 4096 bytes).
void SetPipeCapacity(std::size_t bytes);
// Virtual time each ReadFile on an anonymous pipe takes (default 0).
void SetPipeReadCost(uint64_t ms);
// The `nth` ReadFile on an anonymous pipe from now (1-based) succeeds with 0 bytes and leaves
// what waits unread.
void ReadZeroBytesOnRead(int nth);

}  // namespace quor::fake
