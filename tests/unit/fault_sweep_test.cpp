// The sweep itself: it fails each recorded call once, in order, and it reports what a fault path
// leaves behind or where it hangs.
#include "support/fault_sweep.h"

#include <gtest/gtest-spi.h>

#include <string>
#include <vector>

#include "os/clock.h"
#include "os/memory.h"
#include "os/pipe.h"

namespace quor {
namespace {

// Reads one byte into a heap block; `leak` makes it forget the block when the read itself
// fails (not when its event cannot be made).
int ReadOneByte(bool leak) {
  fake::FakePipe pipe = fake::MakePipe();
  pipe.peer.Send("x");
  void* block = os::AllocateBytes(1);
  if (block == nullptr) {
    os::CloseHandle(pipe.handle);
    return 1;
  }
  uint32_t got = 0;
  bool read = os::ReadPipe(pipe.handle, block, 1, &got);
  os::CloseHandle(pipe.handle);
  if (!read && leak && os::LastError() == os::kErrorBrokenPipe) return 1;
  os::FreeBytes(block);
  return read ? 0 : 1;
}

std::vector<std::string> g_seen;

TEST(FaultSweepTest, FailsEachRecordedCallOnceInOrder) {
  g_seen.clear();
  std::size_t swept =
      fake::SweepFaults<int>([] { return ReadOneByte(false); },
                             [](const int& code, const fake::Fault* fault) {
                               g_seen.push_back(fault == nullptr ? "none" : fault->Describe());
                               EXPECT_EQ(code, fault == nullptr ? 0 : 1);
                             });
  EXPECT_EQ(swept, 3u);
  EXPECT_THAT(g_seen, ::testing::ElementsAre("none", "call 1: HeapAlloc #1 fails with 8",
                                             "call 2: CreateEventW #1 fails with 1450",
                                             "call 3: ReadFile #1 fails with 109"));
}

TEST(FaultSweepTest, ReportsWhatAFaultPathLeaves) {
  EXPECT_NONFATAL_FAILURE(fake::SweepFaults<int>([] { return ReadOneByte(true); },
                                                 [](const int&, const fake::Fault*) {}),
                          "heap blocks left allocated");
  fake::Reset();  // frees the block the toy leaked
}

TEST(FaultSweepTest, ReportsARunThatHangs) {
  // After a failed read it waits for something that never comes.
  EXPECT_NONFATAL_FAILURE(fake::SweepFaults<int>(
                              [] {
                                fake::FakePipe pipe = fake::MakePipe();
                                pipe.peer.Send("x");
                                uint32_t got = 0;
                                char byte = 0;
                                bool read = os::ReadPipe(pipe.handle, &byte, 1, &got);
                                while (!read && os::LastError() == os::kErrorBrokenPipe)
                                  os::Sleep(100);
                                os::CloseHandle(pipe.handle);
                                return 0;
                              },
                              [](const int&, const fake::Fault*) {}),
                          "the run hung");
}

TEST(FaultSweepTest, ReportsASecretFreedUnwiped) {
  fake::SweepOptions options;
  options.secret_size = 33;
  EXPECT_NONFATAL_FAILURE(fake::SweepFaults<int>(
                              [] {
                                void* block = os::AllocateBytes(33);
                                if (block != nullptr) {
                                  static_cast<char*>(block)[0] = 's';
                                  os::FreeBytes(block);
                                }
                                return 0;
                              },
                              [](const int&, const fake::Fault*) {}, options),
                          "freed without being wiped");
}

}  // namespace
}  // namespace quor
