// Standard streams, environment, heap and signals of the fake.
#include <cstdlib>
#include <cstring>
#include <map>

#include "os/console.h"
#include "os/environment.h"
#include "os/memory.h"
#include "os/signals.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct Streams {
  std::string stdin_data;
  std::size_t stdin_pos = 0;
  bool stdin_closed = true;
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

void ResetStreams() {
  for (auto& [block, size] : S().live_blocks) std::free(block);
  S() = Streams{};
}

const bool registered = (RegisterReset(ResetStreams), true);

}  // namespace

void SetStdin(const std::string& bytes, bool close) {
  S().stdin_data = bytes;
  S().stdin_pos = 0;
  S().stdin_closed = close;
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
  for (auto& [block, size] : S().live_blocks) std::free(block);
  S().live_blocks.clear();
}
std::map<std::u16string, std::u16string>& EnvironmentTable() {
  return S().env;
}

std::size_t LiveAllocationCount() {
  return S().live_blocks.size();
}
const std::vector<FreedBlock>& FreedBlocks() {
  return S().freed;
}

void RaiseSignalAt(uint64_t at_ms, int signal_number) {
  At(at_ms, [signal_number] {
    auto found = S().handlers.find(signal_number);
    if (found == S().handlers.end()) {
      S().ended_by_signal = true;
    } else {
      found->second(signal_number);
    }
  });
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

bool SetStdinBinary() {
  if (fake::ShouldFail("_setmode")) return false;
  S().stdin_binary = true;
  return true;
}

std::size_t ReadStdin(void* buffer, std::size_t count) {
  auto* out = static_cast<char*>(buffer);
  std::size_t got = 0;
  for (;;) {
    std::size_t waiting = S().stdin_data.size() - S().stdin_pos;
    std::size_t take = waiting < count - got ? waiting : count - got;
    std::memcpy(out + got, S().stdin_data.data() + S().stdin_pos, take);
    S().stdin_pos += take;
    got += take;
    if (got == count || S().stdin_closed) return got;
    fake::WaitUntil([] { return S().stdin_pos < S().stdin_data.size() || S().stdin_closed; },
                    fake::kForever);
  }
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
  if (value.size() + 1 > capacity) return static_cast<uint32_t>(value.size() + 1);
  std::memcpy(buffer, value.data(), value.size() * sizeof(char16_t));
  buffer[value.size()] = 0;
  return static_cast<uint32_t>(value.size());
}

void* AllocateBytes(std::size_t size) {
  if (fake::ShouldFail("HeapAlloc")) return nullptr;
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) return nullptr;
  S().live_blocks[block] = size;
  return block;
}

void FreeBytes(void* block) {
  if (block == nullptr) return;
  auto found = S().live_blocks.find(block);
  if (found == S().live_blocks.end()) {
    fake::ReportProblem("HeapFree of a block that is not allocated");
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(block);
  bool zeroed = true;
  for (std::size_t i = 0; i < found->second && zeroed; ++i) zeroed = bytes[i] == 0;
  S().freed.push_back({found->second, zeroed});
  S().live_blocks.erase(found);
  std::free(block);
}

bool InstallSignalHandler(int signal_number, SignalHandler handler) {
  if (fake::ShouldFail("signal")) return false;
  S().handlers[signal_number] = handler;
  S().installed.push_back(signal_number);
  return true;
}

}  // namespace quor::os
