#include "service/pipe_listener.h"

#include <algorithm>

#include "os/event.h"
#include "os/object_wait.h"
#include "service/service_host.h"
#include "support/fake_identity.h"
#include "support/fake_service.h"
#include "support/fake_test.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;

// The listener runs as the service's body, under the fake service manager, so its status
// reports and its exit code are the ones the manager sees.
class PipeListenerTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::AddInstalledLayout();
    client_process_ = fake::AddProcessById(fake::kClientImage, kClientPid);
    test::WorkersStopOnCancel(100);
  }
  void TearDown() override {
    os::CloseHandle(ServiceStopEvent());
    FakeOsTest::TearDown();
  }
  static void StopAt(uint64_t at_ms) {
    fake::At(at_ms, [] { fake::ServiceHandler()(kServiceControlStop); });
  }
  // Runs the service to its end; the Win32 exit code of its STOPPED report.
  static uint32_t RunService() {
    EXPECT_EQ(RunServiceHost(), 0);
    const auto& reports = fake::ServiceReports();
    EXPECT_FALSE(reports.empty());
    if (reports.empty()) return 0xDEAD;
    EXPECT_EQ(reports.back().current_state, kServiceStopped);
    return reports.back().win32_exit_code;
  }
  static std::vector<uint32_t> States() {
    std::vector<uint32_t> states;
    for (const auto& r : fake::ServiceReports()) states.push_back(r.current_state);
    return states;
  }
  std::shared_ptr<fake::Process> client_process_;
};

constexpr uint32_t kStartPending = 2, kRunning = 4, kStopPending = 3, kStopped = 1;

TEST_F(PipeListenerTest, InstancesAreCreatedAsTheServicePipeRequires) {
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send("X");  // anything not the firewall magic: a tunnel client
  StopAt(1000);
  EXPECT_EQ(RunService(), 0u);
  const auto& instances = fake::PipeInstances();
  ASSERT_EQ(instances.size(), 2u);
  EXPECT_EQ(instances[0]->open_mode, 0x40080003u) << "first instance";
  EXPECT_EQ(instances[1]->open_mode, 0x40000003u) << "later instance";
  for (const auto& instance : instances) {
    EXPECT_EQ(instance->name, u"\\\\.\\pipe\\quor-tunnel");
    EXPECT_EQ(instance->pipe_mode, 8u);
    EXPECT_EQ(instance->max_instances, 255u);
    EXPECT_EQ(instance->out_buffer, 65536u);
    EXPECT_EQ(instance->in_buffer, 65536u);
    EXPECT_EQ(instance->default_timeout, 0u);
    EXPECT_EQ(instance->sddl, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)");
    EXPECT_TRUE(instance->Closed());
  }
  EXPECT_EQ(States(),
            (std::vector<uint32_t>{kStartPending, kRunning, kStopPending, kStopPending, kStopped}));
  EXPECT_TRUE(fake::Jobs()[0]->closed);
}

TEST_F(PipeListenerTest, ASetupFailureStopsTheServiceWithItsErrorAndRunningIsNeverReported) {
  struct Row {
    const char* call;
    uint32_t error;
    bool stop_pending;  // a descriptor failure ends before anything is created
  };
  const Row rows[] = {
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW", 1337, false},
      {"CreateEventW", 8, true},  // the connect event (the host's stop event is the first)
      {"CreateJobObjectW", 1450, true},
      {"SetInformationJobObject", 87, true},
      {"CreateNamedPipeW", 231, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.call);
    fake::Reset();
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::FailCall(row.call, row.call == std::string("CreateEventW") ? 2 : 1, row.error);
    EXPECT_EQ(RunService(), row.error);
    std::vector<uint32_t> expected = {kStartPending};
    if (row.stop_pending) expected.push_back(kStopPending);
    expected.push_back(kStopped);
    EXPECT_EQ(States(), expected);
    os::CloseHandle(ServiceStopEvent());
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
  ResetServiceHostForTesting();
}

TEST_F(PipeListenerTest, AnotherOwnerOfThePipeNameKeepsTheServiceFromRunning) {
  fake::OccupyPipeName(kServicePipeName);
  EXPECT_EQ(RunService(), 5u);
  EXPECT_EQ(States(), (std::vector<uint32_t>{kStartPending, kStopPending, kStopped}));
}

TEST_F(PipeListenerTest, AStopCancelsThePendingConnectAndEndsWithZero) {
  StopAt(500);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(fake::CallCount("CancelIoEx"), 1);
  EXPECT_EQ(fake::PipeInstances().size(), 1u);
  EXPECT_EQ(fake::WaitResults(), (std::vector<uint32_t>{0}));
}

TEST_F(PipeListenerTest, AFailedWaitEndsLikeAStopButWithTheWaitsError) {
  fake::FailCall("WaitForMultipleObjects", 1, 6);
  EXPECT_EQ(RunService(), 6u);
  EXPECT_EQ(States(), (std::vector<uint32_t>{kStartPending, kRunning, kStopPending, kStopped}));
  auto stop = fake::Lookup(ServiceStopEvent());
  EXPECT_TRUE(stop && stop->Signalled()) << "the stop event is set so the loop ends";
  EXPECT_EQ(fake::CallCount("CancelIoEx"), 1);
}

TEST_F(PipeListenerTest, AStopBeatsAConnectionThatArrivesWithIt) {
  std::shared_ptr<fake::PipeClient> a;
  fake::At(500, [&] {
    a = fake::ConnectClient(kClientPid);
    fake::ServiceHandler()(kServiceControlStop);
  });
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(fake::WaitResults(), (std::vector<uint32_t>{0}));
  EXPECT_TRUE(fake::Children().empty());
  EXPECT_EQ(a->Received(), "");
  EXPECT_TRUE(a->ServerClosed());
}

TEST_F(PipeListenerTest, AConnectionBeatsTheWorkersExitAndAnEndedWorkerIsReapedAtOnce) {
  test::WorkersExitAfter(400);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  fake::AddProcessById(fake::kClientImage, 5151);
  std::shared_ptr<fake::PipeClient> b;
  fake::At(300, [&] {
    // a's worker ends in the same instant as b connects.
    fake::EndProcess(fake::Children()[0]->process, 0);
    b = fake::ConnectClient(5151);
    b->Send(test::kTunnelRequestStart);
  });
  std::vector<std::string> open_at_800;
  fake::At(800, [&] { open_at_800 = fake::OpenHandleKinds(); });
  StopAt(1000);
  EXPECT_EQ(RunService(), 0u);
  // a connects; b's connection wins over the exit (b's check reaps a's worker); b's own worker
  // ends at 700 and is reaped at once. (Time-outs are the reads of a worker's standard error.)
  std::vector<uint32_t> wakes;
  for (uint32_t woke : fake::WaitResults()) {
    if (woke != os::kWaitTimeout) wakes.push_back(woke);
  }
  EXPECT_EQ(wakes, (std::vector<uint32_t>{1, 1, 2, 0}));
  EXPECT_EQ(b->Received(), "") << "a's worker had ended: b gets one of its own";
  ASSERT_EQ(fake::Children().size(), 2u);
  EXPECT_FALSE(fake::Children()[0]->terminated);
  for (const std::string& kind : open_at_800) {
    EXPECT_EQ(kind.rfind("process", 0), std::string::npos)
        << "the ended worker and its client handle are closed: " << kind;
  }
}

TEST_F(PipeListenerTest, ASecondClientConnectsWhileTheFirstIsServedAndIsPickedUpNext) {
  auto a = fake::ConnectClientAt(100, kClientPid);  // sends nothing: routed after 2000 ms
  fake::AddProcessById(fake::kClientImage, 5151);
  auto b = fake::ConnectClientAt(1000, 5151);
  b->Send(test::kTunnelRequestStart);
  StopAt(5000);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_FALSE(b->refused) << "the next instance existed while a was served";
  EXPECT_EQ(b->Received(), "B") << "connected before the loop came back: ERROR_PIPE_CONNECTED";
  EXPECT_EQ(a->Received(), "");
  EXPECT_EQ(fake::Children().size(), 1u);
}

TEST_F(PipeListenerTest, ConnectOutcomesAbandonAndDiscardReplaceTheInstance) {
  struct Row {
    const char* call;
    uint32_t error;
    const char* first;  // what the client at 100 gets; the one at 300 is always served
  };
  const Row rows[] = {
      {"ConnectNamedPipe", 995, "X"},     // abandon before anyone connected: a fresh instance
      {"ConnectNamedPipe", 232, "X"},     // discard: replaced, the loop goes on
      {"GetOverlappedResult", 995, ""},   // the client's own connect was aborted: dropped
      {"GetOverlappedResult", 109, ""},   // the client went away: its instance is discarded
      {"GetOverlappedResult", 996, "X"},  // not complete yet: waited again, then served
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.error));
    fake::Reset();
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::AddInstalledLayout();
    fake::AddProcessById(fake::kClientImage, kClientPid);
    fake::FailCall(row.call, 1, row.error);
    auto a = fake::ConnectClientAt(100, kClientPid);
    a->Send(test::FirewallRequest("advfirewall\nreset"));
    auto b = fake::ConnectClientAt(300, kClientPid);
    b->Send(test::FirewallRequest("advfirewall\nreset"));
    StopAt(1000);
    EXPECT_EQ(RunService(), 0u);
    EXPECT_EQ(a->Received(), row.first);
    EXPECT_TRUE(a->ServerClosed());
    EXPECT_EQ(b->Received(), "X");
    for (const auto& instance : fake::PipeInstances()) EXPECT_TRUE(instance->Closed());
    os::CloseHandle(ServiceStopEvent());
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
  ResetServiceHostForTesting();
}

// A connect that fails at once with no client behind it replaced instances as fast as the loop
// could run; now each such failure pauses on the stop event, 100 ms doubling to 2000 ms.
TEST_F(PipeListenerTest, AConnectThatKeepsFailingBacksOffWithAnInstanceAlwaysListening) {
  for (uint32_t error : {1450u, 995u}) {
    SCOPED_TRACE(error);
    SetUp();
    fake::FailAllCalls("ConnectNamedPipe", error);
    std::vector<int> open_instances;
    for (uint64_t at : {50, 2500, 9500}) {
      fake::At(at, [&] {
        const auto& all = fake::PipeInstances();
        open_instances.push_back(static_cast<int>(
            std::count_if(all.begin(), all.end(), [](const auto& i) { return !i->Closed(); })));
      });
    }
    StopAt(10000);
    EXPECT_EQ(RunService(), 0u) << "a long run of such failures does not end the service";
    // Tries at 0, 100, 300, 700, 1500, 3100, 5100, 7100 and 9100; the stop ends the pause.
    EXPECT_EQ(fake::CallCount("ConnectNamedPipe"), 9);
    EXPECT_EQ(fake::Now(), 10000u);
    EXPECT_EQ(open_instances, (std::vector<int>{1, 1, 1})) << "the name always has an instance";
    for (const auto& instance : fake::PipeInstances()) EXPECT_TRUE(instance->Closed());
    os::CloseHandle(ServiceStopEvent());
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
  ResetServiceHostForTesting();
}

TEST_F(PipeListenerTest, AFailedWaitDuringABackOffEndsLikeAStopWithItsError) {
  fake::FailAllCalls("ConnectNamedPipe", 1450);
  fake::FailCall("WaitForMultipleObjects", 1, 6);
  EXPECT_EQ(RunService(), 6u);
  EXPECT_EQ(fake::Now(), 0u);
  EXPECT_EQ(fake::CallCount("ConnectNamedPipe"), 1);
  for (const auto& instance : fake::PipeInstances()) EXPECT_TRUE(instance->Closed());
}

TEST_F(PipeListenerTest, AServedClientResetsTheBackOff) {
  for (int nth : {1, 2, 3, 5, 6}) fake::FailCall("ConnectNamedPipe", nth, 1450);
  // Fails at 0, 100 and 300; at 700 the client that came at 500 is picked up and served.
  auto a = fake::ConnectClientAt(500, kClientPid);
  a->Send(test::FirewallRequest("advfirewall\nreset"));
  std::vector<int> calls;
  for (uint64_t at : {699, 701, 799, 801, 999, 1001}) {
    fake::At(at, [&] { calls.push_back(fake::CallCount("ConnectNamedPipe")); });
  }
  StopAt(2000);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(a->Received(), "X");
  // The next failures pause 100 and 200 ms again, not 800 and 1600.
  EXPECT_EQ(calls, (std::vector<int>{3, 5, 5, 6, 6, 7}));
}

// 232 at the connect is a client that came and went: the next client is served at once, with
// no back-off (a client could otherwise delay every other one by connecting and closing).
TEST_F(PipeListenerTest, AClientThatClosedBeforeTheConnectCausesNoBackOff) {
  for (int nth = 1; nth <= 4; ++nth) fake::FailCall("ConnectNamedPipe", nth, 232);
  auto a = fake::ConnectClientAt(10, kClientPid);
  a->Send(test::FirewallRequest("advfirewall\nreset"));
  std::string at_20;
  fake::At(20, [&] { at_20 = a->Received(); });
  StopAt(1000);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(at_20, "X");
}

TEST_F(PipeListenerTest, AWorkerThatEndsDuringABackOffIsReapedAtOnce) {
  test::WorkersExitAfter(400);
  for (int nth = 2; nth <= 30; ++nth) fake::FailCall("ConnectNamedPipe", nth, 1450);
  auto a = fake::ConnectClientAt(50, kClientPid);
  a->Send(test::kTunnelRequestStart);
  // The worker starts at 50 and ends at 450, inside the pause from 350 to 750.
  std::vector<std::string> open_at_451;
  fake::At(451, [&] { open_at_451 = fake::OpenHandleKinds(); });
  StopAt(1000);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(fake::Now(), 1000u) << "the worker's end ended the service";
  EXPECT_EQ(fake::CallCount("ConnectNamedPipe"), 5) << "tries at 0, 50, 150, 350 and 750";
  ASSERT_EQ(fake::Children().size(), 1u);
  for (const std::string& kind : open_at_451) {
    EXPECT_EQ(kind.rfind("process", 0), std::string::npos) << "not reaped: " << kind;
  }
}

TEST_F(PipeListenerTest, WhenTheNextInstanceFailsTheClientIsStillServedThenTheServiceStops) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  fake::FailCall("CreateNamedPipeW", 2, 8);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  EXPECT_EQ(RunService(), 8u);
  ASSERT_EQ(fake::Children().size(), 1u);
  // The worker just started for that client is stopped with its grace.
  EXPECT_EQ(fake::Now(), 100u + 15000u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(fake::Children()[0]->terminate_exit_code, 70u);
}

TEST_F(PipeListenerTest, AbandonedInstanceThatCannotBeReplacedEndsTheService) {
  fake::FailCall("ConnectNamedPipe", 1, 995);
  fake::FailCall("CreateNamedPipeW", 2, 1450);
  EXPECT_EQ(RunService(), 1450u);
}

TEST_F(PipeListenerTest, AStopWhileAWorkerRunsGivesItItsGraceAfterReportingStopPending) {
  test::WorkersStopOnCancel(test::kIgnoresCancel);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  StopAt(1000);
  std::vector<uint32_t> states_during_grace;
  fake::At(1100, [&] { states_during_grace = States(); });
  EXPECT_EQ(RunService(), 0u);
  EXPECT_EQ(states_during_grace,
            (std::vector<uint32_t>{kStartPending, kRunning, kStopPending, kStopPending}));
  EXPECT_EQ(fake::ServiceReports()[3].wait_hint, 20000u);
  EXPECT_EQ(fake::Now(), 1000u + 15000u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(fake::Children()[0]->terminate_exit_code, 70u);
}

TEST_F(PipeListenerTest, AWorkerThatHonoursItsCancelEventStopsWithoutForce) {
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  StopAt(1000);
  EXPECT_EQ(RunService(), 0u);
  EXPECT_LT(fake::Now(), 1500u);
  EXPECT_FALSE(fake::Children()[0]->terminated);
}

}  // namespace
}  // namespace quor
