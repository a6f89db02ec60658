/*
 * Plays the client side of Windows from one shared state: tests fill it with served pipes, files
 * and launch behaviour, and the os functions below answer from it. Those that can fail ask
 * ShouldFail first, so an injected failure leaves the counters and tables as they were. Pipe calls
 * then compare the virtual time with the served time, and a wait moves that time forward itself. A
 * reset hook replaces the whole state.
 */
#include "support/fake_client_os.h"

#include <cstring>
#include <map>

#include "os/client_os.h"
#include "support/fake_identity.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct ClientState {
  std::map<std::u16string, ServedPipe> pipes;
  std::function<void(ElevatedLaunch&)> elevated;
  uint32_t cancel_error = 0;
  std::vector<ElevatedLaunch> launches;
  uint32_t next_pid = 8000;
  std::map<std::u16string, std::shared_ptr<std::string>> files;
  uint8_t random = 0x5a;
};

ClientState& S() {
  static ClientState state;
  return state;
}
// Destroys the map entries too, so a reference kept from ServePipe must not be used after a reset.
void ResetClient() {
  S() = ClientState{};
}
const bool registered = (RegisterReset(ResetClient), true);

// Each open makes its own object, so two handles read from independent positions while sharing one
// string with the table and the test.
struct ReadableFile : Object {
  const char* Kind() const override { return "file"; }
  std::shared_ptr<std::string> content;
  std::size_t position = 0;
};

}  // namespace

// Creates the entry with its defaults on first use and returns the same one afterwards. Map
// entries do not move, so the reference stays valid while other names are added.
ServedPipe& ServePipe(const std::u16string& name) {
  return S().pipes[name];
}

// Marks the pipe as taken, so a second call returns kNoHandle and the caller is the one owner left
// to close it.
os::Handle UnclaimedPipe(const std::u16string& name) {
  auto found = S().pipes.find(name);
  if (found == S().pipes.end() || found->second.taken) return os::kNoHandle;
  found->second.taken = true;
  return found->second.pipe;
}

// Replaces both settings: a call without cancel_error also clears an earlier error.
void SetElevatedLaunchBehaviour(std::function<void(ElevatedLaunch&)> behaviour,
                                uint32_t cancel_error) {
  S().elevated = std::move(behaviour);
  S().cancel_error = cancel_error;
}

const std::vector<ElevatedLaunch>& ElevatedLaunches() {
  return S().launches;
}

// Adding a path again installs a new string; handles opened before keep reading the old one.
std::shared_ptr<std::string> AddReadableFile(const std::u16string& path, std::string content) {
  auto shared = std::make_shared<std::string>(std::move(content));
  S().files[path] = shared;
  return shared;
}

}  // namespace quor::fake

namespace quor::os {

using fake::S;

Handle OpenServicePipeClient(const char16_t* name) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  auto found = S().pipes.find(name);
  if (found == S().pipes.end()) {
    // A pipe offered the way OpenClientPipe finds one serves as well.
    Handle offered = fake::TakeBackOfferedPipe(name);
    if (!IsValid(offered)) SetLastError(kErrorFileNotFound);
    return offered;
  }
  fake::ServedPipe& served = found->second;
  ++served.opens;
  if (served.served_at == fake::kForever || fake::Now() < served.served_at) {
    SetLastError(served.error_before);
    return kNoHandle;
  }
  // Stolen opens are used up only once the pipe is served: with stolen_opens at 2, two opens fail
  // as busy and the third gets the pipe.
  if (served.stolen_opens > 0 || served.taken) {
    if (served.stolen_opens > 0) --served.stolen_opens;
    SetLastError(kErrorPipeBusy);
    return kNoHandle;
  }
  served.taken = true;
  return served.pipe;
}

bool WaitForPipeInstance(const char16_t* name, uint32_t timeout_ms) {
  if (fake::ShouldFail("WaitNamedPipeW")) return false;
  auto found = S().pipes.find(name);
  if (found == S().pipes.end()) {
    // No instance of the name exists: Windows returns at once, whatever the time-out.
    SetLastError(kErrorFileNotFound);
    return false;
  }
  fake::ServedPipe& served = found->second;
  ++served.waits;
  bool served_yet = served.served_at != fake::kForever && served.served_at <= fake::Now();
  if (served.error_before == kErrorFileNotFound && !served_yet) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  // An early return costs no virtual time, so a caller that retries without sleeping stays at the
  // same moment.
  if (served.early_waits > 0) {
    --served.early_waits;
    SetLastError(121);  // ERROR_SEM_TIMEOUT, at once
    return false;
  }
  // NMPWAIT_USE_DEFAULT_WAIT: the server's default, 50 ms when it gave none.
  if (timeout_ms == 0) timeout_ms = 50;
  // At time 100 with a time-out of 50, a pipe served at 130 ends the wait at 130 with success; one
  // served at 170 ends it at 150 with error 121.
  uint64_t until = fake::Now() + timeout_ms;
  // stolen_opens is not looked at here, so a wait can succeed and the next open still find the
  // pipe busy.
  bool comes = served.served_at != fake::kForever && served.served_at <= until && !served.taken;
  // A served time already past must not pull the clock back, hence the maximum with the present.
  fake::AdvanceTo(comes ? std::max(served.served_at, fake::Now()) : until);
  if (!comes) SetLastError(121);
  return comes;
}

bool ShellExecuteElevated(const char16_t* file, const char16_t* parameters, Handle* process) {
  *process = kNoHandle;
  if (fake::ShouldFail("ShellExecuteExW")) return false;
  // A cancelled prompt starts nothing: no pid is used and no launch is recorded.
  if (S().cancel_error != 0) {
    SetLastError(S().cancel_error);
    return false;
  }
  fake::ElevatedLaunch launch;
  launch.file = file;
  launch.parameters = parameters;
  launch.process = std::make_shared<fake::Process>();
  launch.process->image_path = file;
  launch.process->pid = S().next_pid++;
  *process = fake::AddHandle(launch.process);
  // Stored before the behaviour runs, so what the behaviour changes in the launch shows up in
  // ElevatedLaunches. The reference it gets may dangle once another launch is added.
  S().launches.push_back(launch);
  if (S().elevated) S().elevated(S().launches.back());
  return true;
}

Handle OpenFileForReading(const char16_t* path) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  auto found = S().files.find(path);
  if (found == S().files.end()) {
    SetLastError(kErrorFileNotFound);
    return kNoHandle;
  }
  auto file = std::make_shared<fake::ReadableFile>();
  file->content = found->second;
  return fake::AddHandle(file);
}

bool QueryFileSize(Handle file, uint64_t* size) {
  if (fake::ShouldFail("GetFileSizeEx")) return false;
  auto f = fake::LookupAs<fake::ReadableFile>(file);
  if (!f) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *size = f->content->size();
  return true;
}

bool ReadFileChunk(Handle file, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("ReadFile")) return false;
  auto f = fake::LookupAs<fake::ReadableFile>(file);
  if (!f) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The test may shorten the content under an open handle; without the comparison the unsigned
  // difference would wrap to a huge count.
  std::size_t left = f->content->size() > f->position ? f->content->size() - f->position : 0;
  // Ten bytes read with a count of 4 come as 4, 4 and 2; the next read succeeds with 0, which
  // marks the end of the file.
  uint32_t take = left < count ? static_cast<uint32_t>(left) : count;
  std::memcpy(buffer, f->content->data() + f->position, take);
  f->position += take;
  *transferred = take;
  return true;
}

bool FillRandom(void* buffer, uint32_t size) {
  if (fake::ShouldFail("BCryptGenRandom")) return false;
  auto* bytes = static_cast<uint8_t*>(buffer);
  // The last byte is the state for the next, across calls too, so each reset restarts the same
  // sequence: 0x5a gives 90 * 5 + 17 = 467, cut to 0xd3, then 0x30.
  for (uint32_t i = 0; i < size; ++i)
    bytes[i] = S().random = static_cast<uint8_t>(S().random * 5 + 17);
  return true;
}

Handle OwnStreamHandle(OwnStream /*stream*/) {
  return kNoHandle;  // like a GUI program: no standard streams
}

}  // namespace quor::os
