#include "service/service_host.h"

#include <optional>
#include <thread>

#include "support/fake_service.h"
#include "support/fake_test.h"
#include "support/fake_threads.h"

namespace quor {
namespace {

class ServiceHostTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ResetServiceHostForTesting();
  }
  void TearDown() override {
    // The stop event lives as long as the process; the test ends the "process" here.
    os::CloseHandle(ServiceStopEvent());
    FakeOsTest::TearDown();
  }
  static bool StopEventSet() {
    auto event = fake::Lookup(ServiceStopEvent());
    return event && event->Signalled();
  }
};

struct Report {
  uint32_t state, controls, exit_code, checkpoint, wait_hint;
  bool operator==(const Report& o) const {
    return state == o.state && controls == o.controls && exit_code == o.exit_code &&
           checkpoint == o.checkpoint && wait_hint == o.wait_hint;
  }
};

std::vector<Report> Reports() {
  std::vector<Report> reports;
  for (const os::ServiceStatus& s : fake::ServiceReports()) {
    EXPECT_EQ(s.service_type, 0x10u);
    EXPECT_EQ(s.service_specific_exit_code, 0u);
    reports.push_back(
        {s.current_state, s.controls_accepted, s.win32_exit_code, s.check_point, s.wait_hint});
  }
  return reports;
}

TEST_F(ServiceHostTest, FromAConsoleTheDispatcherFailsWith64AndNothingPrinted) {
  EXPECT_EQ(RunServiceHost(), 64);
  EXPECT_EQ(fake::StdoutText(), "");
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_TRUE(fake::ServiceReports().empty());
}

// The control handler, as the dispatcher thread would call it, at a virtual time.
void ControlAt(uint64_t at_ms, uint32_t control) {
  fake::At(at_ms, [control] { fake::ServiceHandler()(control); });
}

TEST_F(ServiceHostTest, AStopWhileListeningReportsEveryStateInOrderAndStopsWithZero) {
  fake::SetStartedByServiceManager(true);
  ControlAt(100, kServiceControlStop);
  EXPECT_EQ(RunServiceHost(), 0);
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000},
                                            {4, 5, 0, 0, 0},
                                            {3, 0, 0, 2, 20000},
                                            {3, 0, 0, 3, 20000},
                                            {1, 0, 0, 0, 0}}));
}

TEST_F(ServiceHostTest, AListenerThatCannotSetUpStopsWithItsErrorAndNeverRuns) {
  fake::SetStartedByServiceManager(true);
  fake::FailCall("ConvertStringSecurityDescriptorToSecurityDescriptorW", 1, 1337);
  EXPECT_EQ(RunServiceHost(), 0);
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000}, {1, 0, 1337, 0, 0}}));
}

TEST_F(ServiceHostTest, NoStopEventStopsWithNotEnoughMemoryWithoutTheListener) {
  fake::SetStartedByServiceManager(true);
  fake::FailCall("CreateEventW", 1, 8);
  EXPECT_EQ(RunServiceHost(), 0);
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000}, {1, 0, 8, 0, 0}}));
  EXPECT_EQ(fake::CallCount("CreateNamedPipeW"), 0);
}

// With no status handle nothing can be reported, and the dispatcher would wait for a STOPPED
// that never comes: the process ends itself instead, before any listener work.
TEST_F(ServiceHostTest, FailedHandlerRegistrationEndsTheProcessWith70) {
  fake::SetStartedByServiceManager(true);
  fake::FailHandlerRegistration();
  std::optional<uint32_t> ended;
  try {
    RunServiceHost();
  } catch (const fake::ProcessTerminated& terminated) {
    ended = terminated.exit_code;
  }
  EXPECT_EQ(ended, 70u) << "ServiceMain returned, leaving the dispatcher waiting";
  EXPECT_TRUE(fake::ServiceReports().empty());
  EXPECT_EQ(fake::CallCount("CreateNamedPipeW"), 0);
}

TEST_F(ServiceHostTest, ControlsStopShutdownInterrogateAndTheRest) {
  fake::SetStartedByServiceManager(true);
  std::vector<uint32_t> answers;
  bool stop_set_early = true;
  fake::At(100, [&] {
    os::ServiceControlFn handler = fake::ServiceHandler();
    answers.push_back(handler(4));  // interrogate: nothing reported
    for (uint32_t other : {2u, 3u, 6u, 0xFu, 0x80u}) answers.push_back(handler(other));
    stop_set_early = StopEventSet();
  });
  fake::At(200, [&] {
    os::ServiceControlFn handler = fake::ServiceHandler();
    answers.push_back(handler(1));  // stop
    answers.push_back(handler(5));  // shutdown behaves the same
  });
  ASSERT_EQ(RunServiceHost(), 0);
  EXPECT_EQ(answers, (std::vector<uint32_t>{0, 120, 120, 120, 120, 120, 0, 0}));
  EXPECT_FALSE(stop_set_early);
  EXPECT_TRUE(StopEventSet());
  // Pending reports take the following checkpoints and accept no further control.
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000},
                                            {4, 5, 0, 0, 0},
                                            {3, 0, 0, 2, 20000},
                                            {3, 0, 0, 3, 20000},
                                            {3, 0, 0, 4, 20000},
                                            {1, 0, 0, 0, 0}}));
}

TEST_F(ServiceHostTest, NothingIsReportedAfterStopped) {
  fake::SetStartedByServiceManager(true);
  ControlAt(100, kServiceControlStop);
  ASSERT_EQ(RunServiceHost(), 0);
  std::size_t reported = fake::ServiceReports().size();
  // A stop that reaches the handler after the listener has ended still sets the event and
  // answers, but the manager keeps STOPPED with the listener's exit code.
  EXPECT_EQ(fake::ServiceHandler()(kServiceControlStop), 0u);
  EXPECT_FALSE(ReportServiceStatus(kServiceStopPending, 0, 20000));
  EXPECT_FALSE(ReportServiceStatus(kServiceRunning, 0, 0));
  EXPECT_EQ(fake::ServiceReports().size(), reported);
  EXPECT_EQ(Reports().back(), (Report{1, 0, 0, 0, 0}));
}

TEST_F(ServiceHostTest, ReportsFromTwoThreadsReachTheManagerInCheckpointOrder) {
  fake::SetStartedByServiceManager(true);
  constexpr int kEach = 2000;
  fake::At(100, [] {
    auto hammer = [] {
      for (int i = 0; i < kEach; ++i) ReportServiceStatus(kServiceStopPending, 0, 20000);
    };
    std::thread handler_side(hammer);
    std::thread listener_side(hammer);
    handler_side.join();
    listener_side.join();
    fake::ServiceHandler()(kServiceControlStop);
  });
  ASSERT_EQ(RunServiceHost(), 0);
  const auto& reports = fake::ServiceReports();
  ASSERT_EQ(reports.size(), 2u + 2 * kEach + 3);
  // START_PENDING took 1; every pending report after it carries the next number.
  uint32_t expected = 2;
  for (const os::ServiceStatus& r : reports) {
    if (r.current_state == kServiceStopPending) {
      EXPECT_EQ(r.check_point, expected++);
    }
  }
  EXPECT_EQ(reports.back().current_state, kServiceStopped);
}

}  // namespace
}  // namespace quor
