#include "service/service_host.h"

#include "support/fake_service.h"
#include "support/fake_test.h"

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

TEST_F(ServiceHostTest, UnderTheServiceManagerItReportsStartAndStopWithTheListenerResult) {
  fake::SetStartedByServiceManager(true);
  EXPECT_EQ(RunServiceHost(), 0);
  // The listener is not built yet and answers ERROR_CALL_NOT_IMPLEMENTED.
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000}, {1, 0, 120, 0, 0}}));
}

TEST_F(ServiceHostTest, NoStopEventStopsWithNotEnoughMemoryWithoutTheListener) {
  fake::SetStartedByServiceManager(true);
  fake::FailCall("CreateEventW", 1, 8);
  EXPECT_EQ(RunServiceHost(), 0);
  EXPECT_EQ(Reports(), (std::vector<Report>{{2, 0, 0, 1, 5000}, {1, 0, 8, 0, 0}}));
}

TEST_F(ServiceHostTest, FailedHandlerRegistrationReportsNothing) {
  fake::SetStartedByServiceManager(true);
  fake::FailHandlerRegistration();
  EXPECT_EQ(RunServiceHost(), 0);
  EXPECT_TRUE(fake::ServiceReports().empty());
}

TEST_F(ServiceHostTest, ControlsStopShutdownInterrogateAndTheRest) {
  fake::SetStartedByServiceManager(true);
  ASSERT_EQ(RunServiceHost(), 0);
  os::ServiceControlFn handler = fake::ServiceHandler();
  ASSERT_NE(handler, nullptr);
  std::size_t before = fake::ServiceReports().size();

  EXPECT_EQ(handler(4), 0u);  // interrogate: nothing reported
  for (uint32_t other : {2u, 3u, 6u, 0xFu, 0x80u}) EXPECT_EQ(handler(other), 120u) << other;
  EXPECT_EQ(fake::ServiceReports().size(), before);
  EXPECT_FALSE(StopEventSet());

  EXPECT_EQ(handler(1), 0u);  // stop
  EXPECT_TRUE(StopEventSet());
  EXPECT_EQ(handler(5), 0u);  // shutdown behaves the same
  std::vector<Report> reports = Reports();
  ASSERT_EQ(reports.size(), before + 2);
  // Pending reports take the following checkpoints and accept no further control.
  EXPECT_EQ(reports[before], (Report{3, 0, 0, 2, 20000}));
  EXPECT_EQ(reports[before + 1], (Report{3, 0, 0, 3, 20000}));
}

TEST_F(ServiceHostTest, OnlyTheRunningReportAcceptsControlsAndSettledStatesHaveNoCheckpoint) {
  fake::SetStartedByServiceManager(true);
  ASSERT_EQ(RunServiceHost(), 0);
  std::size_t before = fake::ServiceReports().size();
  ReportServiceStatus(kServiceRunning, 0, 0);
  ReportServiceStatus(kServiceStopPending, 0, 20000);
  std::vector<Report> reports = Reports();
  EXPECT_EQ(reports[before], (Report{4, 5, 0, 0, 0}));
  EXPECT_EQ(reports[before + 1], (Report{3, 0, 0, 2, 20000}));
}

}  // namespace
}  // namespace quor
