// The fake's threads take turns on the virtual clock, the same way on every run.
#include "support/fake_threads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/clock.h"
#include "os/event.h"
#include "os/object_wait.h"
#include "os/process_ids.h"
#include "os/thread.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;

// Passed to a thread as its void pointer while it lives on the test's stack, so a thread still
// using it has to be finished before the test returns. Both threads append to log without a lock,
// which works because they take turns.
struct Shared {
  std::vector<std::string> log;
  os::Handle event = os::kNoHandle;
};

uint32_t Ticker(void* parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  for (int i = 0; i < 3; ++i) {
    os::Sleep(100);
    shared->log.push_back("tick@" + std::to_string(fake::Now()));
  }
  os::SignalEvent(shared->event);
  return 0;
}

// Returns quietly if the event comes within 12000 ms of virtual time; otherwise it logs the moment
// and ends the whole process with 70.
uint32_t WaitsThenTerminates(void* parameter) {
  auto* shared = static_cast<Shared*>(parameter);
  if (os::WaitForObject(shared->event, 12000) == os::kWaitTimeout) {
    shared->log.push_back("terminate@" + std::to_string(fake::Now()));
    os::TerminateOwnProcess(70);
  }
  return 0;
}

class FakeThreadsTest : public fake::FakeOsTest {};

TEST_F(FakeThreadsTest, ThreadsInterleaveOnVirtualTime) {
  Shared shared;
  shared.event = os::CreateManualResetEvent();
  os::Handle thread = os::StartThread(Ticker, &shared);
  // 150 falls between the ticks at 100 and 200, so the order in the log shows that both threads
  // ran in turn.
  os::Sleep(150);
  shared.log.push_back("main@" + std::to_string(fake::Now()));
  EXPECT_EQ(os::WaitForObject(shared.event, 1000), os::kWaitObject0);
  shared.log.push_back("main saw event@" + std::to_string(fake::Now()));
  EXPECT_EQ(os::WaitForObject(thread, os::kInfinite), os::kWaitObject0);
  EXPECT_THAT(shared.log,
              ElementsAre("tick@100", "main@150", "tick@200", "tick@300", "main saw event@300"));
  os::CloseHandle(thread);
  os::CloseHandle(shared.event);
}

TEST_F(FakeThreadsTest, AWaitTimesOutAtItsVirtualDeadline) {
  Shared shared;
  shared.event = os::CreateManualResetEvent();
  os::Handle thread = os::StartThread(Ticker, &shared);
  // The deadline of 250 lies between the ticks at 200 and 300. Ticker signals only at 300, so the
  // wait must end first and leave the clock at exactly 250.
  EXPECT_EQ(os::WaitForObject(shared.event, 250), os::kWaitTimeout);
  EXPECT_EQ(fake::Now(), 250u);
  EXPECT_EQ(os::WaitForObject(thread, os::kInfinite), os::kWaitObject0);
  os::CloseHandle(thread);
  os::CloseHandle(shared.event);
}

TEST_F(FakeThreadsTest, TerminationFromAThreadEndsTheMainThreadToo) {
  Shared shared;
  shared.event = os::CreateManualResetEvent();
  os::Handle thread = os::StartThread(WaitsThenTerminates, &shared);
  // Termination reaches the sleeping main thread as an exception, at 12000 rather than at the
  // 60000 it asked for.
  try {
    os::Sleep(60000);
    FAIL() << "the main thread slept through its termination";
  } catch (const fake::ProcessTerminated& ended) {
    EXPECT_EQ(ended.exit_code, 70u);
  }
  EXPECT_EQ(fake::Now(), 12000u);
  EXPECT_THAT(shared.log, ElementsAre("terminate@12000"));
  EXPECT_EQ(fake::TerminatedWith(), 70u);
  // The two are the thread and the event, which nobody closed because the process ended first.
  EXPECT_EQ(fake::OpenHandleCount(), 2u);
  fake::ReclaimTerminatedProcess();
  (void)thread;
}

TEST_F(FakeThreadsTest, WaitingForeverWithNothingScheduledIsADeadlock) {
  Shared shared;
  shared.event = os::CreateManualResetEvent();
  os::Handle thread = os::StartThread(WaitsThenTerminates, &shared);
  // Signalled before the main thread waits, so the thread leaves without terminating and can be
  // joined.
  os::SignalEvent(shared.event);
  EXPECT_EQ(os::WaitForObject(thread, os::kInfinite), os::kWaitObject0);
  os::Handle never = os::CreateManualResetEvent();
  // No other thread is left and the wait has no time-out, so nothing could ever move the clock on.
  EXPECT_THROW(os::WaitForObject(never, os::kInfinite), fake::Deadlock);
  for (os::Handle h : {thread, shared.event, never}) os::CloseHandle(h);
}

}  // namespace
}  // namespace quor
