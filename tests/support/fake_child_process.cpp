/*
 * Simulates child processes, and the anonymous pipes between them and the code under test, behind
 * the quor::os calls and on the fake clock. A started child is a ChildRun whose script comes from
 * the test's behaviour function at launch; Advance steps through it until a write finds its pipe
 * full, a pause begins or the child ends. Reading from a pipe, or closing its read end, lets
 * blocked writers go on through PumpWriters. The pipes' writer counts decide when a reader sees
 * the end. Settings, children and handle flags live in one Children object reached through C(),
 * which a reset replaces, so tests configure it after the reset and before the launch.
 */
#include "support/fake_child_process.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "os/child_process.h"
#include "os/client_os.h"
#include "support/fake_console.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// One pipe's bytes and the counts of who holds its ends. Only children's output passes through the
// buffer; what the logic writes goes straight into Child::input.
struct AnonymousPipe {
  std::string buffer;
  // Bytes before this index have been read but stay in the buffer until it is drained, so fullness
  // is measured with Waiting() and not with buffer.size().
  std::size_t read_pos = 0;
  std::size_t capacity = kDefaultPipeCapacity;
  int logic_writers = 0;  // open write-end handles of the logic
  int child_readers = 0;  // children that hold it as their standard input and still run
  int child_writers = 0;  // copies inherited by children
  bool reader_open = true;
  std::size_t Waiting() const { return buffer.size() - read_pos; }
  // End of file needs both counts at zero: a logic that keeps its own write end open never sees
  // its child's output end, even after the child has exited.
  bool WritersGone() const { return logic_writers == 0 && child_writers == 0; }
};

// The progress of one child through its script. It is shared by the list of runs, the child's
// thread object and pending clock events, so an event that comes due after the child ended still
// finds a valid run.
struct ChildRun {
  std::shared_ptr<Child> child;
  ChildScript script;
  std::size_t step = 0;
  // How much of the current Write step is already in the pipe, so that a blocked write continues
  // where it stopped; back to 0 when the step completes.
  std::size_t written_of_step = 0;
  std::shared_ptr<AnonymousPipe> output;
  std::shared_ptr<AnonymousPipe> input;
  bool holds_output = false;
  bool blocked = false;
  bool finished = false;
};

void PumpWriters(const std::shared_ptr<AnonymousPipe>& pipe);

struct ReadEnd : Object {
  explicit ReadEnd(std::shared_ptr<AnonymousPipe> p) : pipe(std::move(p)) {}
  const char* Kind() const override { return "pipe-read"; }
  void OnClose() override {
    // Must be cleared before pumping: Advance then drops the rest of a blocked write instead of
    // finding the pipe still full.
    pipe->reader_open = false;
    PumpWriters(pipe);  // a blocked writer now fails and goes on
  }
  std::shared_ptr<AnonymousPipe> pipe;
};

struct WriteEnd : Object {
  explicit WriteEnd(std::shared_ptr<AnonymousPipe> p) : pipe(std::move(p)) {}
  const char* Kind() const override { return "pipe-write"; }
  void OnClose() override;
  std::shared_ptr<AnonymousPipe> pipe;
};

struct ChildRun;
struct Thread : Object {
  const char* Kind() const override { return "thread"; }
  std::shared_ptr<ChildRun> run;  // the child whose main thread this is
};

struct Children {
  std::function<ChildScript(const ChildLaunch&)> behaviour;
  std::vector<std::shared_ptr<Child>> started;
  std::vector<std::shared_ptr<ChildRun>> runs;
  // Keyed by handle value and not by object, so a duplicate can be inheritable while its original
  // is not. Closing a handle leaves its entry here, hence the separate checks that a handle is
  // still open.
  std::map<std::uintptr_t, bool> inheritable;
  std::u16string system_directory = kDefaultSystemDirectory;
  std::size_t pipe_capacity = kDefaultPipeCapacity;
  uint64_t read_cost_ms = 0;
  uint32_t next_pid = 6000;
  uint64_t console_delay_ms = 0;
  std::size_t unread_input_limit = 0;  // 0: children take all their input
  int reads = 0;
  // Counted over the whole test, in the numbering of `reads`.
  std::vector<int> zero_reads;  // by read number
};

Children& C() {
  static Children children;
  return children;
}

void WriteEnd::OnClose() {
  --pipe->logic_writers;
  // The child's input ends only with the last write handle of the logic; children that have this
  // pipe as their input are then marked.
  if (pipe->logic_writers > 0) return;
  for (auto& run : C().runs) {
    if (run->input == pipe) run->child->input_ended = true;
  }
}

void ResetChildren() {
  C() = Children{};
}
// Exists for its initialiser: the comma expression registers the reset during static
// initialisation and yields true.
const bool registered = (RegisterReset(ResetChildren), true);

std::uintptr_t Value(os::Handle h) {
  return static_cast<std::uintptr_t>(h);
}

// A handle with no recorded flag counts as not inheritable.
bool IsInheritable(os::Handle h) {
  auto found = C().inheritable.find(Value(h));
  return found != C().inheritable.end() && found->second;
}

// Gives up the child's own copy of the write end, at most once: holds_output guards the count when
// CloseOutput is followed by the child's end. Copies made by ShareOutput are counted separately
// and stay.
void ReleaseOutput(ChildRun& run) {
  if (!run.holds_output) return;
  run.holds_output = false;
  --run.output->child_writers;
  run.child->output_closed = true;
}

void Finish(ChildRun& run, uint32_t exit_code) {
  // Only the first call may lower the reader count, so this has to look at `finished` before the
  // next line sets it.
  if (run.input && !run.finished) --run.input->child_readers;
  run.finished = true;
  run.blocked = false;
  run.child->process->exited = true;
  run.child->process->exit_code = exit_code;
  ReleaseOutput(run);  // a process that ends closes its handles
}

// Runs the child's steps until it blocks, pauses or ends.
void Advance(const std::shared_ptr<ChildRun>& run) {
  while (!run->finished) {
    if (run->step >= run->script.size()) return Finish(*run, 0);
    ChildStep& step = run->script[run->step];
    switch (step.kind) {
      case ChildStep::Kind::Write: {
        AnonymousPipe* pipe = run->output.get();
        // With no pipe, with the output closed or with the reader gone, the bytes are dropped and
        // the step counts as done, so the script goes on.
        if (pipe != nullptr && run->holds_output && pipe->reader_open) {
          // With a capacity of 4 and a step of 10 bytes, the first pass stores 4 and blocks. A
          // read of 3 leaves 1 waiting, so the next pass has room for 3 and written_of_step
          // becomes 7.
          std::size_t room = pipe->capacity - pipe->Waiting();
          std::size_t take = std::min(room, step.bytes.size() - run->written_of_step);
          pipe->buffer.append(step.bytes, run->written_of_step, take);
          run->written_of_step += take;
          run->child->bytes_written += take;
          if (run->written_of_step < step.bytes.size()) {
            run->blocked = true;
            return;
          }
        }
        run->blocked = false;
        run->written_of_step = 0;
        ++run->step;
        break;
      }
      case ChildStep::Kind::Pause: {
        // The step is counted before returning, so the clock event resumes after the pause.
        // `blocked` stays false meanwhile, which keeps PumpWriters from waking the child early.
        ++run->step;
        // Nothing is scheduled: such a child stays until it is terminated or ended from outside.
        if (step.ms == kForever) return;
        At(Now() + step.ms, [run] { Advance(run); });
        return;
      }
      case ChildStep::Kind::Do:
        ++run->step;
        // The action may end this very child; the loop condition then stops the script.
        step.action();
        break;
      case ChildStep::Kind::CloseOutput:
        ++run->step;
        ReleaseOutput(*run);
        break;
      case ChildStep::Kind::ShareOutput: {
        ++run->step;
        if (run->output == nullptr || !run->holds_output) break;
        // Stands for another process that holds the pipe too. With ShareOutput(500) and then Exit
        // at time 0, the count goes 1, 2, 1 and reaches 0 only at 500, so the reader sees no end
        // before that.
        ++run->output->child_writers;
        if (step.ms == kForever) break;
        std::shared_ptr<AnonymousPipe> pipe = run->output;
        At(Now() + step.ms, [pipe] { --pipe->child_writers; });
        break;
      }
      case ChildStep::Kind::Exit:
        return Finish(*run, step.exit_code);
    }
  }
}

void PumpWriters(const std::shared_ptr<AnonymousPipe>& pipe) {
  for (const auto& run : C().runs) {
    // Only children stopped in a write are advanced; paused and suspended ones have `blocked`
    // false.
    if (run->output == pipe && run->blocked && !run->finished) Advance(run);
  }
}

// Returns null for processes that were not started through CreateChildProcess, such as ones a test
// added itself; callers then set the exit state directly.
std::shared_ptr<ChildRun> RunOf(const Process* process) {
  for (const auto& run : C().runs) {
    if (run->child->process.get() == process) return run;
  }
  return nullptr;
}

// Records on the child that it was terminated, and with which code, which EndProcess does not, so
// a test can tell the two ends apart. Both callers check first that the process still runs.
void Terminate(const std::shared_ptr<Process>& p, uint32_t exit_code) {
  if (auto run = RunOf(p.get())) {
    run->child->terminated = true;
    run->child->terminate_exit_code = exit_code;
    Finish(*run, exit_code);
  } else {
    p->exited = true;
    p->exit_code = exit_code;
  }
}

struct TimerObject : Object {
  const char* Kind() const override { return "timer"; }
};

}  // namespace

ChildStep Write(std::string bytes) {
  ChildStep step;
  step.kind = ChildStep::Kind::Write;
  step.bytes = std::move(bytes);
  return step;
}

ChildStep Pause(uint64_t ms) {
  ChildStep step;
  step.kind = ChildStep::Kind::Pause;
  step.ms = ms;
  return step;
}

ChildStep Do(std::function<void()> action) {
  ChildStep step;
  step.kind = ChildStep::Kind::Do;
  step.action = std::move(action);
  return step;
}

ChildStep CloseOutput() {
  ChildStep step;
  step.kind = ChildStep::Kind::CloseOutput;
  return step;
}

ChildStep ShareOutput(uint64_t ms) {
  ChildStep step;
  step.kind = ChildStep::Kind::ShareOutput;
  step.ms = ms;
  return step;
}

ChildStep Exit(uint32_t exit_code) {
  ChildStep step;
  step.kind = ChildStep::Kind::Exit;
  step.exit_code = exit_code;
  return step;
}

// Asked once per launch, so a change affects later children only. Without a behaviour the script
// is empty and the child exits with 0 as soon as it runs.
void SetChildBehaviour(std::function<ChildScript(const ChildLaunch&)> behaviour) {
  C().behaviour = std::move(behaviour);
}

std::function<ChildScript(const ChildLaunch&)> CurrentChildBehaviour() {
  return C().behaviour;
}

const std::vector<std::shared_ptr<Child>>& Children() {
  return C().started;
}

// Lists one entry per open handle, so an object open under two inheritable handles appears twice.
std::vector<std::string> InheritableHandleKinds() {
  std::vector<std::string> kinds;
  for (auto& [value, object] : TheWorld().handles) {
    if (IsInheritable(static_cast<os::Handle>(value))) kinds.push_back(object->Kind());
  }
  return kinds;
}

void SetChildConsoleDelay(uint64_t ms) {
  C().console_delay_ms = ms;
}

void SetUnreadInputLimit(std::size_t bytes) {
  C().unread_input_limit = bytes;
}

void SetSystemDirectory(const std::u16string& path) {
  C().system_directory = path;
}
void SetPipeCapacity(std::size_t bytes) {
  C().pipe_capacity = bytes;
}
void SetPipeReadCost(uint64_t ms) {
  C().read_cost_ms = ms;
}
void ReadZeroBytesOnRead(int nth) {
  // `nth` counts from now: after 3 reads, 1 means the 4th. Only reads that found data waiting are
  // counted, not failed ones or those that met the end.
  C().zero_reads.push_back(C().reads + nth);
}

// Starts a child created suspended. A thread that is already running also gives true and changes
// nothing; a handle that is no child's thread gives false. A child terminated while suspended
// never runs a step.
bool ResumeChildThread(os::Handle thread) {
  auto t = LookupAs<Thread>(thread);
  if (!t || !t->run) return false;
  if (t->run->child->suspended) {
    t->run->child->suspended = false;
    if (!t->run->finished) Advance(t->run);
  }
  return true;
}

void EndProcess(const std::shared_ptr<Process>& process, uint32_t exit_code) {
  if (process->exited) return;
  if (auto run = RunOf(process.get())) {
    Finish(*run, exit_code);
  } else {
    process->exited = true;
    process->exit_code = exit_code;
  }
}

bool HandleInheritable(os::Handle handle) {
  return IsInheritable(handle);
}

// Sets the flag directly for tests: no injected failure applies and the handle need not be open,
// unlike in os::SetHandleInheritable.
void SetHandleInheritableFlag(os::Handle handle, bool inheritable) {
  C().inheritable[Value(handle)] = inheritable;
}

}  // namespace quor::fake

namespace quor::os {

using fake::C;

uint32_t GetSystemFolder(char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetSystemDirectoryW")) return 0;
  const std::u16string& path = C().system_directory;
  // Too small a buffer returns the size needed with the terminator, success the length without it.
  // For the 19 characters of C:\Windows\System32, a capacity of 19 returns 20 and one of 20
  // returns 19, so callers compare the result with their capacity.
  if (path.size() + 1 > capacity) return static_cast<uint32_t>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(path.size());
}

bool CreateAnonymousPipe(Handle* read_end, Handle* write_end) {
  *read_end = kNoHandle;
  *write_end = kNoHandle;
  if (fake::ShouldFail("CreatePipe")) return false;
  auto pipe = std::make_shared<fake::AnonymousPipe>();
  pipe->capacity = C().pipe_capacity;
  pipe->logic_writers = 1;
  *read_end = fake::AddHandle(std::make_shared<fake::ReadEnd>(pipe));
  *write_end = fake::AddHandle(std::make_shared<fake::WriteEnd>(pipe));
  C().inheritable[fake::Value(*read_end)] = false;
  C().inheritable[fake::Value(*write_end)] = false;
  return true;
}

bool DuplicateForChild(Handle handle, Handle* copy) {
  *copy = kNoHandle;
  if (fake::ShouldFail("DuplicateHandle")) return false;
  auto object = fake::Lookup(handle);
  if (!object) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *copy = fake::AddHandle(object);
  // The copy names the same pipe end or other object under a new handle value; the original's flag
  // is left as it was.
  C().inheritable[fake::Value(*copy)] = true;
  return true;
}

bool CreateOutputPipe(Handle* read_end, Handle* write_end, uint32_t buffer_size) {
  *read_end = kNoHandle;
  *write_end = kNoHandle;
  if (fake::ShouldFail("CreatePipe")) return false;
  auto pipe = std::make_shared<fake::AnonymousPipe>();
  pipe->capacity = buffer_size;
  pipe->logic_writers = 1;
  *read_end = fake::AddHandle(std::make_shared<fake::ReadEnd>(pipe));
  *write_end = fake::AddHandle(std::make_shared<fake::WriteEnd>(pipe));
  C().inheritable[fake::Value(*read_end)] = false;
  // Unlike in CreateAnonymousPipe, the write end can go to a child without a duplicate, and the
  // capacity is the caller's.
  C().inheritable[fake::Value(*write_end)] = true;
  return true;
}

bool SetHandleInheritable(Handle handle, bool inheritable) {
  if (fake::ShouldFail("SetHandleInformation")) return false;
  if (!fake::Lookup(handle)) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  C().inheritable[fake::Value(handle)] = inheritable;
  return true;
}

bool PeekAnonymousPipe(Handle read_end, uint32_t* available) {
  *available = 0;
  if (fake::ShouldFail("PeekNamedPipe")) return false;
  auto end = fake::LookupAs<fake::ReadEnd>(read_end);
  if (!end) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Bytes left behind by writers that are gone can still be read; the pipe is broken only once it
  // is empty as well.
  if (end->pipe->Waiting() == 0 && end->pipe->WritersGone()) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  *available = static_cast<uint32_t>(end->pipe->Waiting());
  return true;
}

bool ReadAnonymousPipe(Handle read_end, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("ReadFile")) return false;
  auto end = fake::LookupAs<fake::ReadEnd>(read_end);
  if (!end) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  std::shared_ptr<fake::AnonymousPipe> pipe = end->pipe;
  fake::WaitUntil([&] { return pipe->Waiting() > 0 || pipe->WritersGone(); }, fake::kForever);
  if (pipe->Waiting() == 0) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  ++C().reads;
  // A chosen read succeeds with 0 bytes and leaves the data in place, so the caller must not take
  // it for the end of the pipe.
  if (std::find(C().zero_reads.begin(), C().zero_reads.end(), C().reads) != C().zero_reads.end()) {
    return true;
  }
  uint32_t take = static_cast<uint32_t>(std::min<std::size_t>(pipe->Waiting(), count));
  std::memcpy(buffer, pipe->buffer.data() + pipe->read_pos, take);
  pipe->read_pos += take;
  if (pipe->read_pos == pipe->buffer.size()) {
    pipe->buffer.clear();
    pipe->read_pos = 0;
  }
  *transferred = take;
  // Has to follow the move of read_pos, since that is what makes room for blocked children. They
  // may refill the pipe before this call returns.
  fake::PumpWriters(pipe);
  if (C().read_cost_ms > 0) fake::AdvanceTo(fake::Now() + C().read_cost_ms);
  return true;
}

bool WriteAnonymousPipe(Handle write_end, const void* buffer, uint32_t count,
                        uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("WriteFile")) return false;
  auto end = fake::LookupAs<fake::WriteEnd>(write_end);
  if (!end) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The logic's own read end counts as a reader: while it is open, writing succeeds even after the
  // child has gone.
  if (end->pipe->child_readers == 0 && !end->pipe->reader_open) {
    SetLastError(kErrorBrokenPipe);  // nobody will ever read it
    return false;
  }
  std::shared_ptr<fake::AnonymousPipe> pipe = end->pipe;
  auto readers_gone = [pipe] {
    for (auto& run : fake::C().runs) {
      if (run->input == pipe && !run->finished) return false;
    }
    return !pipe->reader_open;
  };
  std::size_t limit = C().unread_input_limit;
  if (limit > 0) {
    // A child that does not read: the write blocks once the pipe is full, until the reader goes.
    std::size_t held = 0;
    for (auto& run : fake::C().runs) {
      if (run->input == pipe) held = std::max(held, run->child->input.size());
    }
    // A write that does not fit is not split. With a limit of 4096 and 4000 bytes held, 96 more go
    // through, but 100 wait until the readers are gone and then fail with nothing transferred.
    if (held + count > limit) {
      fake::WaitUntil(readers_gone, fake::kForever);
      SetLastError(kErrorBrokenPipe);
      return false;
    }
  }
  for (auto& run : fake::C().runs) {
    if (run->input == pipe && !run->finished) {
      run->child->input.append(static_cast<const char*>(buffer), count);
    }
  }
  *transferred = count;
  return true;
}

bool CreateChildProcess(const ChildProcessStart& start, Handle* process, Handle* thread) {
  *process = kNoHandle;
  *thread = kNoHandle;
  fake::ChildLaunch launch;
  if (start.application != nullptr) launch.application = start.application;
  if (start.command_line != nullptr) launch.command_line = start.command_line;
  if (start.current_directory != nullptr) launch.current_directory = start.current_directory;
  launch.creation_flags = start.creation_flags;
  // Reported as a problem for the test, while the launch still goes on.
  if ((start.creation_flags & kExtendedStartupInfoPresent) == 0) {
    fake::ReportProblem(
        "CreateProcessW without EXTENDED_STARTUPINFO_PRESENT ignores the handle list");
  }
  if (fake::ShouldFail("InitializeProcThreadAttributeList") || fake::ShouldFail("HeapAlloc") ||
      fake::ShouldFail("UpdateProcThreadAttribute")) {
    return false;
  }
  auto listed = [&](Handle h) {
    return std::find(start.inherited, start.inherited + start.inherited_count, h) !=
           start.inherited + start.inherited_count;
  };
  for (uint32_t i = 0; i < start.inherited_count; ++i) {
    auto object = fake::Lookup(start.inherited[i]);
    // Each listed handle must be open and inheritable, or the whole launch fails before a child
    // exists.
    if (!object || !fake::IsInheritable(start.inherited[i])) {
      SetLastError(87);  // ERROR_INVALID_PARAMETER, as for a non-inheritable handle in the list
      return false;
    }
    launch.inherited.push_back(object->Kind());
  }
  for (Handle h : {start.std_input, start.std_output, start.std_error}) {
    if (IsValid(h) && !listed(h)) {
      fake::ReportProblem("a standard handle of the child is not in its handle list");
    }
  }
  // Collects what is inheritable at this moment whether listed or not, so tests can see handles
  // that a launch without a list would pass on.
  for (auto& [value, object] : fake::TheWorld().handles) {
    if (fake::IsInheritable(static_cast<Handle>(value))) {
      launch.inheritable_at_launch.push_back(object->Kind());
    }
  }
  launch.std_input_null = !IsValid(start.std_input);
  auto output = fake::LookupAs<fake::WriteEnd>(start.std_output);
  launch.std_output_is_pipe = output != nullptr;
  launch.std_error_is_std_output = start.std_error == start.std_output;
  auto error_output = fake::LookupAs<fake::WriteEnd>(start.std_error);
  launch.std_error_is_pipe = error_output != nullptr;
  // A child with only a standard error pipe writes its script's output there.
  Handle written_to = start.std_output;
  if (output == nullptr && error_output != nullptr) {
    output = error_output;
    written_to = start.std_error;
  }
  // Asked before a child is recorded or a pipe count changes, so a failed launch leaves nothing to
  // undo.
  if (fake::ShouldFail("CreateProcessW")) return false;

  auto child = std::make_shared<fake::Child>();
  child->launch = launch;
  child->process = std::make_shared<fake::Process>();
  child->process->image_path = launch.application;
  child->process->pid = C().next_pid++;
  child->started_at = fake::Now();
  auto run = std::make_shared<fake::ChildRun>();
  run->child = child;
  // A pipe missing from the handle list is not connected: the child's writes are then dropped.
  if (output != nullptr && listed(written_to)) {
    run->output = output->pipe;
    run->holds_output = true;
    ++output->pipe->child_writers;
  }
  if (auto input = fake::LookupAs<fake::ReadEnd>(start.std_input);
      input && listed(start.std_input)) {
    run->input = input->pipe;
    ++input->pipe->child_readers;
  }
  // CREATE_NO_WINDOW and CREATE_NEW_CONSOLE: a console of its own; DETACHED_PROCESS: none;
  // otherwise this process's. CREATE_NEW_PROCESS_GROUP: Ctrl+C ignored, else the flag inherited.
  if ((start.creation_flags & kDetachedProcess) != 0) {
    child->process->console = 0;
  } else if ((start.creation_flags & (kCreateNoWindow | 0x10)) != 0) {
    // Gives each child a console number of its own from its pid: the first child, pid 6000, gets
    // 106000.
    child->process->console = 100000 + child->process->pid;
    child->process->console_ready_at = fake::Now() + C().console_delay_ms;
  } else {
    child->process->console = fake::OwnConsole();
  }
  child->process->ignores_ctrl_c =
      fake::ProcessIgnoresCtrlC() || (start.creation_flags & 0x200) != 0;
  fake::AddConsoleProcess(child->process);
  C().started.push_back(child);
  C().runs.push_back(run);
  *process = fake::AddHandle(child->process);
  auto main_thread = std::make_shared<fake::Thread>();
  main_thread->run = run;
  *thread = fake::AddHandle(main_thread);
  // The child is already recorded and its handles are filled in, because its script may act on
  // them, or run to its end, before this function returns.
  if (C().behaviour) run->script = C().behaviour(launch);
  child->suspended = (start.creation_flags & 0x4) != 0;  // CREATE_SUSPENDED
  if (!child->suspended) fake::Advance(run);
  return true;
}

ChildWait WaitForChildExit(Handle process, uint32_t timeout_ms) {
  if (fake::ShouldFail("WaitForSingleObject")) return ChildWait::Failed;
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return ChildWait::Failed;
  }
  // The all-ones timeout means no deadline; otherwise the wait ends at a point on the fake clock,
  // so 5000 ms asked at 200 gives 5200.
  uint64_t deadline = timeout_ms == 0xFFFFFFFF ? fake::kForever : fake::Now() + timeout_ms;
  return fake::WaitUntil([p] { return p->exited; }, deadline) ? ChildWait::Exited
                                                              : ChildWait::TimedOut;
}

bool GetChildExitCode(Handle process, uint32_t* exit_code) {
  if (fake::ShouldFail("GetExitCodeProcess")) return false;
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *exit_code = p->exited ? p->exit_code : kStillActive;
  return true;
}

bool TerminateChildProcess(Handle process, uint32_t exit_code) {
  if (fake::ShouldFail("TerminateProcess")) return false;
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // A process that has ended keeps its first exit code; the caller gets access denied, as on
  // Windows.
  if (p->exited) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  fake::Terminate(p, exit_code);
  return true;
}

struct TerminationTimer {
  // Shared with the clock event, which cannot be withdrawn and may come due after the timer is
  // deleted. It holds the process itself, so the timer works even when the logic has closed its
  // process handle.
  struct State {
    std::shared_ptr<fake::Process> process;
    uint32_t exit_code = 0;
    bool fired = false;
    bool cancelled = false;
  };
  std::shared_ptr<State> state;
  Handle leak_marker = kNoHandle;  // open while the timer lives: the leak checks see it
};

TerminationTimer* StartTerminationTimer(Handle process, uint32_t timeout_ms, uint32_t exit_code) {
  if (fake::ShouldFail("CreateTimerQueueTimer")) return nullptr;
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  auto* timer = new TerminationTimer;
  timer->state = std::make_shared<TerminationTimer::State>();
  timer->state->process = p;
  timer->state->exit_code = exit_code;
  timer->leak_marker = fake::AddHandle(std::make_shared<fake::TimerObject>());
  std::shared_ptr<TerminationTimer::State> state = timer->state;
  fake::At(fake::Now() + timeout_ms, [state] {
    if (state->cancelled) return;
    // Set even when the process has already exited: it tells that the timeout passed, not that the
    // timer ended the process.
    state->fired = true;
    if (!state->process->exited) fake::Terminate(state->process, state->exit_code);
  });
  return timer;
}

bool CancelTerminationTimer(TerminationTimer* timer) {
  // A failure leaves the timer's fate unknown, which the logic must take as "fired".
  bool failed = fake::ShouldFail("DeleteTimerQueueTimer");
  // Turns the pending clock event into a no-op. The timer is freed even when the cancellation
  // reports a failure, so the pointer must not be used again.
  timer->state->cancelled = true;
  bool fired = failed || timer->state->fired;
  CloseHandle(timer->leak_marker);
  delete timer;
  return fired;
}

}  // namespace quor::os
