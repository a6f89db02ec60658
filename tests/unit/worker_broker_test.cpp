/*
 * Tests how a tunnel worker process is spawned, handed its handles, stopped, and tied to a job
 * object, all against a fake operating system with its own clock, handle table and call failures.
 * A successful spawn fills a slot that owns the worker, its cancel event and the client handle,
 * and a stop empties that slot again. The job has to exist before a spawn, and closing it ends
 * workers that are still running. Failure cases check that the error code survives and that
 * ownership stays with the caller.
 */
#include "service/worker_broker.h"

#include "os/process_ids.h"
#include "os/types.h"
#include "os/worker_job.h"
#include "support/fake_identity.h"
#include "support/fake_test.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;

class WorkerBrokerTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
    fake::AddProcessById(fake::kClientImage, kClientPid);
    // The job comes first because a spawn puts the new process into it before resuming it; a fatal
    // failure here keeps the test body from running.
    ASSERT_TRUE(CreateWorkerJob());
    connection_ = test::ConnectedInstance();
    client_ = os::OpenProcessToWatch(kClientPid);
  }
  void TearDown() override {
    // Runs for every test, including those whose spawn failed or whose slot was already stopped,
    // and relies on stopping an empty slot being a no-op. The zero grace adds no waiting time for
    // a worker that is still up.
    StopTunnelWorker(&slot_, 0);
    CloseWorkerJob();
    os::CloseHandle(connection_.pipe);
    FakeOsTest::TearDown();
  }
  // Success moves ownership of client_ into the slot, so a test calls CloseClient only when no
  // spawn succeeded.
  bool Spawn() { return SpawnTunnelWorker(connection_.pipe, client_, kClientPid, &slot_); }
  // After a failed spawn the client handle is still the caller's.
  void CloseClient() { os::CloseHandle(client_); }

  test::Connection connection_;
  os::Handle client_ = os::kNoHandle;
  WorkerSlot slot_;
};

TEST_F(WorkerBrokerTest, TheWorkerStartsSuspendedInTheJobWithExactlyFourHandles) {
  test::WorkersStopOnCancel(100);
  ASSERT_TRUE(Spawn());
  ASSERT_EQ(fake::Children().size(), 1u);
  const fake::Child& child = *fake::Children()[0];
  // Handle values travel as decimal text. Widening char by char is enough because digits are plain
  // ASCII.
  auto number = [](os::Handle h) {
    std::string digits = std::to_string(static_cast<uint64_t>(h));
    return std::u16string(digits.begin(), digits.end());
  };
  // With handles 12, 16 and 20 the arguments after the quoted path would be --worker-win-tun-v2
  // 12:16:20. The order pipe, client, cancel event is part of the contract with the worker.
  std::u16string expected = u"\"" + std::u16string(fake::kDefaultModulePath) +
                            u"\" --worker-win-tun-v2 " + number(connection_.pipe) + u":" +
                            number(client_) + u":" + number(slot_.cancelEvent);
  EXPECT_EQ(child.launch.command_line, expected);
  EXPECT_EQ(child.launch.application, fake::kDefaultModulePath);
  EXPECT_EQ(child.launch.creation_flags, 0x08080004u);
  // The fourth is its standard error, for the trail; the read end stays in the service.
  EXPECT_EQ(child.launch.inherited,
            (std::vector<std::string>{"pipe", "process", "event", "pipe-write"}));
  EXPECT_TRUE(child.launch.std_error_is_pipe);
  // Checks the inherit flags as they stood at launch, in any order, whereas the check above also
  // pins the order of the explicit list.
  EXPECT_THAT(child.launch.inheritable_at_launch,
              ::testing::UnorderedElementsAre("pipe", "process", "event", "pipe-write"));
  EXPECT_NE(slot_.errorPipe, os::kNoHandle);
  EXPECT_FALSE(fake::HandleInheritable(slot_.errorPipe));
  EXPECT_FALSE(child.suspended) << "resumed";
  EXPECT_TRUE(fake::InSomeJob(child.process));
  EXPECT_TRUE(fake::Jobs()[0]->kill_on_close);

  EXPECT_NE(slot_.workerProcess, os::kNoHandle);
  EXPECT_EQ(slot_.clientProcess, client_);
  EXPECT_EQ(slot_.ownerPid, kClientPid);
  // What stays in the service is never inheritable again; the pipe is the caller's to close.
  EXPECT_FALSE(fake::HandleInheritable(slot_.clientProcess));
  EXPECT_FALSE(fake::HandleInheritable(slot_.cancelEvent));
  // Still inheritable, unlike the two handles above: the spawn leaves the caller's pipe flag
  // alone.
  EXPECT_TRUE(fake::HandleInheritable(connection_.pipe));
  EXPECT_EQ(connection_.client->Received(), "") << "the service writes nothing on a hand-off";
}

// Fails one step of the spawn at a time. All rows share one slot and one client handle, so each
// attempt also depends on the previous one having left both untouched.
TEST_F(WorkerBrokerTest, EachFailingStepLeavesTheSlotEmptyAndTheClientHandleTheCallers) {
  struct Row {
    const char* call;
    int nth;
    bool created;  // the process existed when the step failed: ended with 70, never ran
  };
  const Row rows[] = {
      {"GetModuleFileNameW", 1, false},
      {"CreateEventW", 1, false},
      {"SetHandleInformation", 1, false},
      {"SetHandleInformation", 2, false},
      {"InitializeProcThreadAttributeList", 1, false},
      {"HeapAlloc", 1, false},
      {"UpdateProcThreadAttribute", 1, false},
      {"CreateProcessW", 1, false},
      {"AssignProcessToJobObject", 1, true},
      {"ResumeThread", 1, true},
  };
  test::WorkersStopOnCancel(100);
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " #" + std::to_string(row.nth));
    std::size_t children = fake::Children().size();
    std::size_t handles = fake::OpenHandleCount();
    fake::FailCall(row.call, row.nth, 1455);
    EXPECT_FALSE(Spawn());
    // The injected code must still be the last error after cleanup, so the closing and terminating
    // done on the way out may not overwrite it.
    EXPECT_EQ(os::LastError(), 1455u);
    EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
    EXPECT_EQ(slot_.cancelEvent, os::kNoHandle);
    EXPECT_EQ(slot_.clientProcess, os::kNoHandle);
    EXPECT_EQ(fake::OpenHandleCount(), handles) << "nothing of the attempt stays open";
    EXPECT_FALSE(fake::HandleInheritable(client_)) << "inherit flag restored";
    // Rows that fail before or in CreateProcessW add no child; the last two rows add exactly one,
    // which must then be ended.
    ASSERT_EQ(fake::Children().size(), children + (row.created ? 1 : 0));
    if (row.created) {
      const fake::Child& child = *fake::Children().back();
      EXPECT_TRUE(child.terminated);
      EXPECT_EQ(child.terminate_exit_code, 70u);
      EXPECT_TRUE(child.suspended) << "it ran no instruction";
    }
  }
  CloseClient();
}

TEST_F(WorkerBrokerTest, AnOwnPathThatFillsTheBufferIsRefusedBeforeAnythingIsCreated) {
  // The path is 3 + 256 + 4 = 263 characters, beyond the classic Windows limit of 260, so a
  // truncated path must never be launched.
  fake::SetOwnModulePath(u"C:\\" + std::u16string(256, u'a') + u".exe");
  EXPECT_FALSE(Spawn());
  EXPECT_EQ(fake::CallCount("CreateEventW"), 0);
  EXPECT_TRUE(fake::Children().empty());
  CloseClient();
}

TEST_F(WorkerBrokerTest, StopGivesTheWorkerItsGraceThenEndsItWith70) {
  test::WorkersStopOnCancel(300);
  ASSERT_TRUE(Spawn());
  StopTunnelWorker(&slot_, kWorkerStopGraceMs);
  // The worker leaves about 300 ms after the cancel, so the stop returns then instead of sitting
  // out the full grace.
  EXPECT_LT(fake::Now(), 400u);
  EXPECT_FALSE(fake::Children()[0]->terminated) << "it ended within its grace";
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);

  fake::AdvanceTo(1000);
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  // The first spawn took over the earlier client handle, so the second needs a fresh one.
  client_ = os::OpenProcessToWatch(kClientPid);
  ASSERT_TRUE(Spawn());
  StopTunnelWorker(&slot_, kWorkerStopGraceMs);
  // This worker ignores the cancel, so the clock moves from 1000 to 16000 before it is terminated.
  EXPECT_EQ(fake::Now(), 1000u + 15000u);
  EXPECT_TRUE(fake::Children()[1]->terminated);
  EXPECT_EQ(fake::Children()[1]->terminate_exit_code, 70u);
  EXPECT_EQ(slot_.ownerPid, 0u);
}

TEST_F(WorkerBrokerTest, AWorkerThatCannotBeEndedStillHasItsHandlesClosed) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_TRUE(Spawn());
  // With termination failing too, the stop must still return after a bounded wait, here at 6000 on
  // the fake clock.
  fake::FailAllCalls("TerminateProcess", 5);
  StopTunnelWorker(&slot_, 1000);
  EXPECT_EQ(fake::Now(), 1000u + 5000u) << "the grace, then 5000 ms more";
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
  EXPECT_FALSE(fake::Children()[0]->process->exited);
  // The job still ends it when the service closes it.
  CloseWorkerJob();
  EXPECT_TRUE(fake::Children()[0]->process->exited);
}

TEST_F(WorkerBrokerTest, StoppingAnEmptySlotDoesNothing) {
  StopTunnelWorker(&slot_, kWorkerStopGraceMs);
  // An unmoved clock shows that no grace period was waited out for a worker that does not exist.
  EXPECT_EQ(fake::Now(), 0u);
  EXPECT_EQ(fake::CallCount("TerminateProcess"), 0);
  CloseClient();
}

TEST_F(WorkerBrokerTest, ClosingTheJobEndsARunningWorker) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_TRUE(Spawn());
  CloseWorkerJob();
  EXPECT_TRUE(fake::Children()[0]->process->exited);
  EXPECT_TRUE(fake::Jobs()[0]->closed);
}

// Uses the bare fake fixture, since the other one already creates a job in its SetUp and these
// cases need that creation to fail.
class WorkerJobTest : public fake::FakeOsTest {};

TEST_F(WorkerJobTest, AFailedJobSetupKeepsItsErrorAndLeavesNothingOpen) {
  fake::FailCall("CreateJobObjectW", 1, 1450);
  EXPECT_FALSE(CreateWorkerJob());
  EXPECT_EQ(os::LastError(), 1450u);
  // Here the job object has already been created when the step fails, so its cleanup must not
  // replace the error being reported.
  fake::FailCall("SetInformationJobObject", 1, 87);
  EXPECT_FALSE(CreateWorkerJob());
  EXPECT_EQ(os::LastError(), 87u);
  CloseWorkerJob();  // harmless without a job
}

}  // namespace
}  // namespace quor
