// The client side of the fake: a named pipe served on a virtual-time schedule (busy or missing
// until then, waits that return early, instances another client takes first), elevated
// launches, files to read and random bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "os/types.h"
#include "support/fake_os.h"
#include "support/fake_process.h"

namespace quor::fake {

// A pipe name clients open. Until `served_at`, every open fails with `error_before` (231 busy,
// 2 missing: a wait then returns at once with 2, as no instance exists); from then on the first
// open gets `pipe` (a MakePipe handle the test made, whose PipeIdentity names its server), later
// ones fail with 231 again.
struct ServedPipe {
  uint32_t error_before = 231;
  uint64_t served_at = 0;  // kForever: never
  os::Handle pipe = os::kNoHandle;
  int early_waits = 0;   // WaitNamedPipeW calls that return FALSE at once
  int stolen_opens = 0;  // opens after a successful wait that still find every instance busy
  int opens = 0;         // CreateFileW calls on the name
  int waits = 0;         // WaitNamedPipeW calls on the name
  bool taken = false;    // the logic opened `pipe`
};
// A name with no ServePipe entry hands out a pipe offered with OfferPipe (fake_identity.h), or
// fails with 2; a wait on it returns at once with 2, whatever its time-out.
ServedPipe& ServePipe(const std::u16string& name);
// The pipe handle of a served name that the logic never opened (the test must close it).
os::Handle UnclaimedPipe(const std::u16string& name);

// An elevated launch: what ShellExecuteExW was given and the process it started.
struct ElevatedLaunch {
  std::u16string file;
  std::u16string parameters;
  std::shared_ptr<Process> process;
};
// Decides what each elevated launch does (connect to a pipe, exit, ...); by default nothing.
// A `cancel_error` other than 0 makes the launch fail with it (1223: the prompt cancelled).
void SetElevatedLaunchBehaviour(std::function<void(ElevatedLaunch&)> behaviour,
                                uint32_t cancel_error = 0);
const std::vector<ElevatedLaunch>& ElevatedLaunches();

// A file that OpenFileForReading finds. The content can change later (a file that grows).
std::shared_ptr<std::string> AddReadableFile(const std::u16string& path, std::string content);

}  // namespace quor::fake
