// Standard streams, environment, heap and signals of the fake.
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>

#include "os/console.h"
#include "os/environment.h"
#include "os/memory.h"
#include "os/signals.h"
#include "support/fake_console.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// Everything that one Reset() must clear sits in this one struct. Bytes read from stdin are not
// removed from stdin_data; only stdin_pos moves on, so the offsets in stdin_zero_writes stay valid
// while data is appended.
struct Streams {
  std::string stdin_data;
  std::size_t stdin_pos = 0;
  // Closed from the start, so a read with no stdin set up meets the end of input at once instead
  // of blocking.
  bool stdin_closed = true;
  bool stdin_is_file = false;
  bool stdin_host_pipe = false;
  std::vector<std::size_t> stdin_zero_writes;  // offsets into stdin_data, in order
  uint32_t stdin_error = 0;                    // once drained: fail with this
  std::vector<StdinRead> stdin_reads;
  bool stdin_binary = false;
  std::string out, err;
  std::map<std::u16string, std::u16string> env;
  std::map<void*, std::size_t> live_blocks;
  std::vector<FreedBlock> freed;
  std::map<int, os::SignalHandler> handlers;
  std::vector<int> installed;
  bool ended_by_signal = false;
};

Streams& S() {
  static Streams streams;
  return streams;
}

// The map holds raw malloc pointers and does not own them, so they must be freed before the
// assignment drops the only record of them.
void ResetStreams() {
  for (auto& [block, size] : S().live_blocks) std::free(block);
  S() = Streams{};
}

// The initialiser runs for its side effect: the hook is registered at start-up, and the comma
// expression only supplies a value.
const bool registered = (RegisterReset(ResetStreams), true);

}  // namespace

void SetStdin(const std::string& bytes, bool close) {
  S().stdin_data = bytes;
  S().stdin_pos = 0;
  S().stdin_closed = close;
}

void SetStdinIsFile(bool is_file) {
  S().stdin_is_file = is_file;
}

void SetStdinIsWineHostPipe(bool host_pipe) {
  S().stdin_host_pipe = host_pipe;
}

// The offset is taken when the event fires, so the empty write falls behind all bytes sent by
// then. With "abc" sent at 10 ms and this at 20 ms, the offset is 3: one read gets three bytes and
// the next succeeds with none.
void StdinZeroLengthWriteAt(uint64_t at_ms) {
  S().stdin_closed = false;
  At(at_ms, [] { S().stdin_zero_writes.push_back(S().stdin_data.size()); });
}

// From its time on the error is only pending: bytes and zero-length writes already queued are
// still delivered before a read reports it.
void StdinFailAt(uint64_t at_ms, uint32_t error) {
  S().stdin_closed = false;
  At(at_ms, [error] { S().stdin_error = error; });
}

const std::vector<StdinRead>& StdinReads() {
  return S().stdin_reads;
}

void StdinSendAt(uint64_t at_ms, const std::string& bytes) {
  S().stdin_closed = false;
  At(at_ms, [bytes] { S().stdin_data += bytes; });
}

void StdinCloseAt(uint64_t at_ms) {
  S().stdin_closed = false;
  At(at_ms, [] { S().stdin_closed = true; });
}

bool StdinIsBinary() {
  return S().stdin_binary;
}
std::string StdoutText() {
  return S().out;
}
std::string StderrText() {
  return S().err;
}

void SetEnv(const std::u16string& name, const std::u16string& value) {
  S().env[name] = value;
}
void UnsetEnv(const std::u16string& name) {
  S().env.erase(name);
}

// For fake_threads.cpp and fake_environment_block.cpp.
void FreeAllHeapBlocks() {
  // Adds nothing to the freed list, so blocks reclaimed here do not show up in FreedBlocks() as
  // buffers the logic released unwiped.
  for (auto& [block, size] : S().live_blocks) std::free(block);
  S().live_blocks.clear();
}
// Hands out the live table, not a copy, so changes made through the reference are what
// GetEnvironmentValue sees.
std::map<std::u16string, std::u16string>& EnvironmentTable() {
  return S().env;
}

std::size_t LiveAllocationCount() {
  return S().live_blocks.size();
}
const std::vector<FreedBlock>& FreedBlocks() {
  return S().freed;
}

// The handler is looked up when the event fires, so one installed after this call still counts. A
// second signal of the same number ends the run unless the handler was installed again in between.
void RaiseSignalAt(uint64_t at_ms, int signal_number) {
  At(at_ms, [signal_number] {
    auto found = S().handlers.find(signal_number);
    if (found == S().handlers.end()) {
      S().ended_by_signal = true;
    } else {
      // As Microsoft's runtime does: the default action is back before the handler runs.
      os::SignalHandler handler = found->second;
      S().handlers.erase(found);
      handler(signal_number);
    }
  });
}

// Runs the handler on the caller's stack, before returning. Without a handler it returns false
// and, unlike RaiseSignalAt, does not mark the run as ended.
bool DeliverSignalNow(int signal_number) {
  auto found = S().handlers.find(signal_number);
  if (found == S().handlers.end()) return false;
  os::SignalHandler handler = found->second;
  // Erased before the call, so that a handler which reinstalls itself keeps its new entry.
  S().handlers.erase(found);
  handler(signal_number);
  return true;
}

bool EndedBySignal() {
  return S().ended_by_signal;
}
const std::vector<int>& InstalledSignals() {
  return S().installed;
}

}  // namespace quor::fake

namespace quor::os {

using fake::S;

// ShouldFail counts the call under its Win32 name and, when a rule matches, has already set the
// last error; returning the failure value is all that is left to do here.
bool SetStdinBinary() {
  if (fake::ShouldFail("_setmode")) return false;
  S().stdin_binary = true;
  return true;
}

bool StdinIsPipe() {
  return !S().stdin_is_file;
}

bool PeekStdinPipe(uint32_t* available) {
  *available = 0;
  if (fake::ShouldFail("PeekNamedPipe")) return false;
  if (S().stdin_is_file) {
    SetLastError(1);  // ERROR_INVALID_FUNCTION: not a pipe
    return false;
  }
  if (S().stdin_host_pipe) {
    SetLastError(50);  // ERROR_NOT_SUPPORTED
    return false;
  }
  // Counts all unread bytes, also those behind a pending zero-length write, so a peek can report
  // more than the next read returns.
  std::size_t waiting = S().stdin_data.size() - S().stdin_pos;
  // The error is tested before the close, so it wins when both are set. An open pipe that is
  // merely empty passes both tests and succeeds with 0 available.
  if (waiting == 0 && S().stdin_zero_writes.empty() && S().stdin_error != 0) {
    SetLastError(S().stdin_error);
    return false;
  }
  if (waiting == 0 && S().stdin_zero_writes.empty() && S().stdin_closed) {
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  *available = static_cast<uint32_t>(waiting);
  return true;
}

// A pipe read: blocks until bytes, a zero-length write, the close or an error is there, then
// returns at most the bytes before the next zero-length write.
bool ReadStdinOnce(void* buffer, uint32_t count, uint32_t* got) {
  *got = 0;
  if (fake::ShouldFail("ReadFile")) return false;
  auto ready = [] {
    return S().stdin_pos < S().stdin_data.size() || !S().stdin_zero_writes.empty() ||
           S().stdin_closed || S().stdin_error != 0;
  };
  fake::WaitUntil(ready, fake::kForever);
  std::vector<std::size_t>& zeros = S().stdin_zero_writes;
  // An empty write at the read position is used up by one read, which succeeds with *got still 0.
  // Only one entry is erased, so two empty writes at the same offset give two empty reads.
  if (!zeros.empty() && zeros.front() == S().stdin_pos) {
    zeros.erase(zeros.begin());
    return true;
  }
  // With "abcdef", a zero-length write at offset 4 and room for 10 bytes, the first read stops at
  // 4, the second returns nothing and the third returns the last 2.
  std::size_t stop = zeros.empty() ? S().stdin_data.size() : zeros.front();
  std::size_t waiting = stop - S().stdin_pos;
  // No zero-length write can be pending here, since one ahead of the position would leave bytes to
  // read. Only the error or the close can have ended the wait.
  if (waiting == 0) {
    if (S().stdin_error != 0) {
      SetLastError(S().stdin_error);
      return false;
    }
    // The end of a file or of a host pipe is a successful read of 0 bytes; an ordinary pipe
    // reports it as a broken pipe.
    if (S().stdin_is_file || S().stdin_host_pipe) return true;
    SetLastError(kErrorBrokenPipe);
    return false;
  }
  std::size_t take = waiting < count ? waiting : count;
  std::memcpy(buffer, S().stdin_data.data() + S().stdin_pos, take);
  S().stdin_pos += take;
  *got = static_cast<uint32_t>(take);
  // Finds the live heap block that contains the whole range just written. It stays 0 when the
  // buffer is not inside one, such as a buffer on the stack.
  std::size_t block_size = 0;
  auto at = reinterpret_cast<std::uintptr_t>(buffer);
  for (auto& [block, size] : S().live_blocks) {
    auto start = reinterpret_cast<std::uintptr_t>(block);
    if (at >= start && at + take <= start + size) block_size = size;
  }
  S().stdin_reads.push_back({take, block_size});
  return true;
}

void WriteStd(StdStream stream, const char* text, std::size_t length) {
  (stream == StdStream::Output ? S().out : S().err).append(text, length);
}

uint32_t GetEnvironmentValue(const char16_t* name, char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetEnvironmentVariableW")) return 0;
  auto found = S().env.find(name);
  if (found == S().env.end()) {
    SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
    return 0;
  }
  const std::u16string& value = found->second;
  // The result has two meanings: the size needed with the terminator when the buffer is too small,
  // the length without it on success. For "abc", capacity 3 returns 4 and writes nothing, while
  // capacity 4 returns 3.
  if (value.size() + 1 > capacity) return static_cast<uint32_t>(value.size() + 1);
  std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
  buffer[value.size()] = 0;
  return static_cast<uint32_t>(value.size());
}

void* AllocateBytes(std::size_t size) {
  if (fake::ShouldFail("HeapAlloc")) return nullptr;
  // malloc(0) may return null, which would look like a failure, so one byte is requested; the
  // recorded size stays 0.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  S().live_blocks[block] = size;
  return block;
}

void FreeBytes(void* block) {
  if (block == nullptr) return;
  auto found = S().live_blocks.find(block);
  // A block freed twice also ends here, because its first release erased the entry. It is reported
  // and not passed to std::free.
  if (found == S().live_blocks.end()) {
    fake::ReportProblem("HeapFree of a block that is not allocated");
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  bool zeroed = true;
  // Must read the block before std::free. It stops at the first byte that is not 0, and an empty
  // block counts as zeroed.
  for (std::size_t i = 0; i < found->second && zeroed; ++i) zeroed = bytes[i] == 0;
  S().freed.push_back({found->second, zeroed});
  S().live_blocks.erase(found);
  std::free(block);
}

bool InstallSignalHandler(int signal_number, SignalHandler handler) {
  if (fake::ShouldFail("signal")) return false;
  // Replaces an earlier handler for the same number, while the installed list keeps each
  // successful installation, repeats included.
  S().handlers[signal_number] = handler;
  S().installed.push_back(signal_number);
  if (signal_number == SIGINT) fake::NoteRuntimeSigintHandler();
  return true;
}

}  // namespace quor::os
