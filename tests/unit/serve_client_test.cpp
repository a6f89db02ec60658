/*
 * Serves single pipe clients on a fake system with its own clock, then checks the reply, the
 * recorded worker and the time taken. A connection is admitted, routed by its first bytes, and
 * then answered by the firewall handler or handed to a worker. The worker is recorded in a slot
 * that outlives the connection, so serving twice in one test shows how a second client meets the
 * first one's worker. An empty reply can mean a hand-off, a stop or a lost reply, so the tests
 * also look at the child processes and the slot.
 */
#include "service/serve_client.h"

#include <functional>
#include <optional>

#include "os/event.h"
#include "os/worker_job.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_test.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;

class ServeClientTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
    client_process_ = fake::AddProcessById(fake::kClientImage, kClientPid);
    // The job has to exist before a client is served, since workers run inside it.
    ASSERT_TRUE(CreateWorkerJob());
    test::WorkersStopOnCancel(100);
  }
  void TearDown() override {
    // No grace is given here, and the worker is stopped before its job and the fake system go
    // away.
    StopTunnelWorker(&slot_, 0);
    CloseWorkerJob();
    FakeOsTest::TearDown();
  }
  // A client that sends `bytes` at once and is served; what it received.
  std::string Serve(const std::string& bytes, uint32_t pid = kClientPid, uint32_t session = 1) {
    test::Connection c = test::ConnectedInstance(pid, session);
    c.client->Send(bytes);
    os::Handle stop = os::CreateManualResetEvent();
    // The stop time is a point on the fake clock, not a delay. One already reached, the present
    // moment included, sets the event before serving starts; a later one is scheduled to fall
    // while the client is being served.
    if (stop_at_ && *stop_at_ <= fake::Now()) os::SignalEvent(stop);
    if (stop_at_ && *stop_at_ > fake::Now()) fake::At(*stop_at_, [stop] { os::SignalEvent(stop); });
    ServeClient(c.pipe, &slot_, stop);
    os::CloseHandle(stop);
    EXPECT_TRUE(c.client->ServerClosed()) << "the instance is closed on every path";
    return c.client->Received();
  }
  std::shared_ptr<fake::Process> client_process_;
  WorkerSlot slot_;
  // Left empty, the stop event is never set.
  std::optional<uint64_t> stop_at_;  // when the service's stop is requested
};

TEST_F(ServeClientTest, AdmissionFailsAtEachStepWithD) {
  struct Row {
    const char* name;
    // Runs after the row's world is built, so that a failure armed here hits the serving and not
    // the setup.
    std::function<void()> arrange;
    uint32_t pipe_session = 1;
  };
  const Row rows[] = {
      {"client pid unknown", [] { fake::FailCall("GetNamedPipeClientProcessId", 1, 6); }},
      {"client session unknown", [] { fake::FailCall("GetNamedPipeClientSessionId", 1, 6); }},
      // Another service's process: the pipe and the process agree on session 0.
      {"session 0", [this] { client_process_->session = 0; }, 0},
      {"process cannot be opened", [] { fake::FailCall("OpenProcess", 1, 5); }},
      {"process session unknown", [] { fake::FailCall("ProcessIdToSessionId", 1, 87); }},
      // Opened for the limited query, but its session needs the full one.
      {"process withholds its full query",
       [this] { client_process_->query_information_denied = true; }},
      {"another session than the pipe's", [this] { client_process_->session = 2; }},
      {"the client has exited", [this] { client_process_->exited = true; }},
      {"image unknown", [] { fake::FailCall("QueryFullProcessImageNameW", 1, 6); }},
      {"another image", [this] { client_process_->image_path = u"C:\\Temp\\quor.exe"; }},
      {"the client image is not trusted",
       [] {
         fake::Node(fake::kClientImage)->dacl = fake::Acl({fake::Allow(fake::kEveryone, 0x1F01FF)});
       }},
  };
  // Each row starts from a fresh world, so one row's failure or altered process cannot cause the
  // next row's denial. The arrange functions read the client process member when they are called,
  // and so change the process just added, not the one from SetUp.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    fake::AddInstalledLayout();
    client_process_ = fake::AddProcessById(fake::kClientImage, kClientPid);
    ASSERT_TRUE(CreateWorkerJob());
    row.arrange();
    EXPECT_EQ(Serve(test::kTunnelRequestStart, kClientPid, row.pipe_session), "D");
    EXPECT_TRUE(fake::Children().empty());
    CloseWorkerJob();
    // Checked after the job is closed, as its handle would otherwise be counted. What remains
    // would be a handle leaked on that row's denial path.
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
  // The last row closed its job, and TearDown closes one again.
  ASSERT_TRUE(CreateWorkerJob());
}

TEST_F(ServeClientTest, RoutingPeeksWithoutConsuming) {
  struct Row {
    const char* name;
    std::string at_once;
    uint64_t more_at;  // 0: nothing more
    std::string more;
    bool close = false;
    ConnectionRoute route;
    // Milliseconds from the start of the row, as is the time of the later bytes.
    uint64_t decided_at;
  };
  const std::string magic = test::kFirewallMagic;
  // A byte that differs settles the route at once, while a matching part waits for the rest until
  // 2000 ms. The end is inclusive: the rest arriving at 2000 still makes a firewall request, but
  // at 2001 the tunnel route has been taken.
  const Row rows[] = {
      {"a tunnel request: the sixth byte differs", "QUOR-W", 0, "", false, ConnectionRoute::Tunnel,
       0},
      {"one differing byte", "X", 0, "", false, ConnectionRoute::Tunnel, 0},
      {"exactly the magic", magic, 0, "", false, ConnectionRoute::Firewall, 0},
      {"the magic completed later", "QUOR-FIRE", 1500, magic.substr(9), false,
       ConnectionRoute::Firewall, 1500},
      {"a part of the magic only", "QUOR-FIREWALL/1", 0, "", false, ConnectionRoute::Tunnel, 2000},
      {"nothing at all", "", 0, "", false, ConnectionRoute::Tunnel, 2000},
      {"the client closed before a byte", "", 0, "", true, ConnectionRoute::Closed, 0},
      // Bytes that came stay waiting after the close: the peek sees them, and they are judged.
      {"the client closed after a byte", "Q", 0, "", true, ConnectionRoute::Tunnel, 2000},
      {"the magic at the window's end", "QUOR", 2000, magic.substr(4), false,
       ConnectionRoute::Firewall, 2000},
      {"the magic just after it", "QUOR", 2001, magic.substr(4), false, ConnectionRoute::Tunnel,
       2000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::AdvanceTo(fake::Now() + 10000);
    uint64_t start = fake::Now();
    test::Connection c = test::ConnectedInstance();
    c.client->Send(row.at_once);
    if (row.more_at != 0) c.client->SendAt(start + row.more_at, row.more);
    if (row.close) c.client->CloseAt(start);
    // The clock does not move; this is for what is due at the start itself, such as the client's
    // close.
    fake::AdvanceTo(start);
    EXPECT_EQ(RouteConnection(c.pipe), row.route);
    EXPECT_EQ(fake::Now() - start, row.decided_at);
    uint32_t waiting = 0;
    uint8_t all[64];
    // After a close with no bytes sent there is nothing left to peek at. Otherwise all that had
    // arrived by the decision must still wait: 9 bytes and the rest of the magic when it is
    // completed at 1500, but just 4 when the rest is due at 2001.
    if (!row.close || !row.at_once.empty()) {
      EXPECT_TRUE(os::PeekPipeBytes(c.pipe, all, sizeof all, &waiting));
      EXPECT_EQ(waiting,
                row.at_once.size() +
                    (row.more_at != 0 && row.more_at <= row.decided_at ? row.more.size() : 0))
          << "nothing consumed";
    }
    // Lets the bytes due at 2001 arrive while the pipe is still open.
    fake::AdvanceTo(start + 5000);
    os::CloseHandle(c.pipe);
  }
}

// A peek that fails for another reason than the client's close goes down the tunnel path.
TEST_F(ServeClientTest, AFailedPeekGoesDownTheTunnelPath) {
  test::Connection c = test::ConnectedInstance();
  // The whole magic is waiting, so without the failed peek this would be a firewall request.
  c.client->Send(test::kFirewallMagic);
  fake::FailCall("PeekNamedPipe", 1, 6);
  EXPECT_EQ(RouteConnection(c.pipe), ConnectionRoute::Tunnel);
  os::CloseHandle(c.pipe);
}

// A connection the client closed unused (a failed call of the library's) is no request: the
// client's running tunnel and the slot stay as they are, and the instance is closed silently.
TEST_F(ServeClientTest, AConnectionClosedBeforeAnyByteLeavesTheRunningTunnelAlone) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  ASSERT_EQ(fake::Children().size(), 1u);
  os::Handle worker = slot_.workerProcess;
  // Closed at once, and closed in the middle of the routing window.
  for (uint64_t closes_after : {uint64_t{0}, uint64_t{700}}) {
    test::Connection c = test::ConnectedInstance();
    c.client->CloseAt(fake::Now() + closes_after);
    os::Handle stop = os::CreateManualResetEvent();
    uint64_t served_at = fake::Now();
    ServeClient(c.pipe, &slot_, stop);
    os::CloseHandle(stop);
    EXPECT_GE(fake::Now() - served_at, closes_after);
    EXPECT_LE(fake::Now() - served_at, closes_after + kRoutingPollMs) << "decided at the close";
    EXPECT_EQ(c.client->Received(), "");
    EXPECT_EQ(fake::Children().size(), 1u) << closes_after;
    EXPECT_FALSE(fake::Children()[0]->process->exited);
    // This worker ignores its cancel event and would run on even if cancelled, so the event itself
    // is checked too.
    EXPECT_FALSE(fake::LookupAs<fake::Event>(slot_.cancelEvent)->signalled);
    EXPECT_EQ(slot_.workerProcess, worker);
    EXPECT_EQ(slot_.ownerPid, kClientPid);
  }
}

TEST_F(ServeClientTest, AFirewallRequestIsAnsweredByTheFirewallHandlerAlone) {
  EXPECT_EQ(Serve(test::FirewallRequest("advfirewall\nreset")), "X");
  // No child process of any kind was started, so the refusal came before any command was run.
  EXPECT_TRUE(fake::Children().empty());
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
}

TEST_F(ServeClientTest, ATunnelClientIsHandedToANewWorkerAndHearsNothingFromTheService) {
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "");
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_NE(slot_.workerProcess, os::kNoHandle);
  EXPECT_EQ(slot_.ownerPid, kClientPid);
}

TEST_F(ServeClientTest, AClientThatSendsNothingGetsAWorkerAfterTheRoutingWindow) {
  EXPECT_EQ(Serve(""), "");
  // The clock started at 0, so the whole routing window was waited out before the worker started.
  EXPECT_EQ(fake::Now(), 2000u);
  EXPECT_EQ(fake::Children().size(), 1u);
}

TEST_F(ServeClientTest, AnotherLiveClientGetsBAndTheWorkerGoesOnUndisturbed) {
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  // The second client needs a live process with the right image, or admission would answer 'D'
  // before the slot is looked at.
  fake::AddProcessById(fake::kClientImage, 5151);
  EXPECT_EQ(Serve(test::kTunnelRequestStart, 5151), "B");
  EXPECT_EQ(fake::Children().size(), 1u);
  EXPECT_FALSE(fake::Children()[0]->process->exited);
  EXPECT_FALSE(fake::LookupAs<fake::Event>(slot_.cancelEvent)->signalled);
  EXPECT_EQ(slot_.ownerPid, kClientPid);

  // Once the owner has ended, the next client gets a new worker after the old one stopped.
  client_process_->exited = true;
  uint64_t before = fake::Now();
  EXPECT_EQ(Serve(test::kTunnelRequestStart, 5151), "");
  ASSERT_EQ(fake::Children().size(), 2u);
  EXPECT_TRUE(fake::Children()[0]->process->exited);
  EXPECT_FALSE(fake::Children()[0]->terminated) << "it stopped on its cancel event";
  // The worker ends soon after its cancel event is set, so the full grace of 15000 ms is not used
  // up.
  EXPECT_LT(fake::Now() - before, 1000u);
  EXPECT_EQ(slot_.ownerPid, 5151u);
}

TEST_F(ServeClientTest, TheSameClientAgainReplacesItsWorkerGivingItItsGrace) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "");
  // The request is routed at 0, so all of this is the grace given to a worker that ignores its
  // cancel event. It is then terminated with exit code 70, and the new one starts after that.
  EXPECT_EQ(fake::Now(), 15000u);
  ASSERT_EQ(fake::Children().size(), 2u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(fake::Children()[0]->terminate_exit_code, 70u);
  EXPECT_FALSE(fake::Children()[1]->process->exited);
}

TEST_F(ServeClientTest, AWorkerThatHasEndedIsReapedWithoutWaiting) {
  test::WorkersExitAfter(50);
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  // The worker ended at 50, but its owner's process still lives. The slot is therefore free
  // because of the worker's end, not the owner's.
  fake::AdvanceTo(100);
  fake::AddProcessById(fake::kClientImage, 5151);
  EXPECT_EQ(Serve(test::kTunnelRequestStart, 5151), "") << "not busy: the owner's worker ended";
  EXPECT_EQ(fake::Now(), 100u);
  EXPECT_EQ(fake::Children().size(), 2u);
  EXPECT_EQ(slot_.ownerPid, 5151u);
}

// A stop while a client is served starts no LocalSystem worker after STOP_PENDING: the
// connection is closed without a byte, and a recorded worker is left to the listener's shutdown.
TEST_F(ServeClientTest, AStopDuringTheRoutingWindowStartsNoWorker) {
  // Inside the routing window, at whose end a silent client would otherwise get its worker.
  stop_at_ = 1000;
  EXPECT_EQ(Serve(""), "");
  EXPECT_TRUE(fake::Children().empty());
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
}

TEST_F(ServeClientTest, AStopBeforeAReplacementLeavesTheWorkerToTheShutdown) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  // The stop is already set when the same client returns, which would otherwise begin the 15000 ms
  // replacement.
  stop_at_ = fake::Now();
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "");
  EXPECT_EQ(fake::Now(), 0u) << "no grace waited: the shutdown gives it";
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_FALSE(fake::Children()[0]->process->exited);
  EXPECT_NE(slot_.workerProcess, os::kNoHandle) << "still recorded, for the shutdown to stop";
}

TEST_F(ServeClientTest, AStopDuringAReplacedWorkersGraceStartsNoWorker) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  ASSERT_EQ(Serve(test::kTunnelRequestStart), "");
  // Falls within the old worker's grace. The stop does not cut the grace short: the worker is
  // terminated at 15000 and the slot emptied, and the stop then keeps a new one from starting.
  stop_at_ = 5000;
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "");
  EXPECT_EQ(fake::Now(), 15000u);
  ASSERT_EQ(fake::Children().size(), 1u) << "a worker started after the stop";
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
}

TEST_F(ServeClientTest, AFailedSpawnAnswersE) {
  fake::FailCall("CreateProcessW", 1, 2);
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "E");
  EXPECT_EQ(slot_.workerProcess, os::kNoHandle);
}

TEST_F(ServeClientTest, AReplyThatCannotBeWrittenIsLostButTheInstanceStillCloses) {
  fake::FailCall("CreateEventW", 2, 8);  // the reply's event, after the stop event
  // An exited client is denied at admission, so the lost reply is a 'D' and no worker is involved.
  // That the instance closes is checked inside Serve.
  client_process_->exited = true;
  EXPECT_EQ(Serve(test::kTunnelRequestStart), "");
}

}  // namespace
}  // namespace quor
