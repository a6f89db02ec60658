// What the running service reports to the Windows Event Log, through the fake: each event's id,
// type, category and strings, one report per trail problem, and nothing that could harm
// serving when the event log itself fails.
#include "service/event_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "os/process_ids.h"
#include "service/event_trail.h"
#include "service/firewall_request.h"
#include "service/service_host.h"
#include "support/fake_event_log.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_service.h"
#include "support/fake_staged_files.h"
#include "support/fake_test.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;
using ::testing::ElementsAre;

const std::u16string kData = std::u16string(fake::kProductFolder) + u"\\data";

// (id, type, category) of every report, in order.
std::vector<std::tuple<uint32_t, int, int>> Kinds() {
  // The source name is checked here for all reports, so the tests compare numbers alone. The order
  // is kept, because some tests are about what comes first.
  std::vector<std::tuple<uint32_t, int, int>> kinds;
  for (const fake::ReportedEvent& e : fake::ReportedEvents()) {
    EXPECT_EQ(e.source, u"QuorTunnel");
    kinds.emplace_back(e.id, e.type, e.category);
  }
  return kinds;
}

// Gives the first report with this id, or null when there is none; a test that uses the result
// unchecked has compared the whole list before.
const fake::ReportedEvent* Reported(uint32_t id) {
  for (const fake::ReportedEvent& e : fake::ReportedEvents()) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

// The values of the Windows event types, which are single bits; that is why information is 4 and
// not 3.
constexpr int kError = 1, kWarning = 2, kInformation = 4;

// Runs the service host on the fake system with the product installed and the client's process
// known under kClientPid. A test arranges clients, workers and failures first and then runs the
// service to its end.
class EventLogTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::AddInstalledLayout();
    fake::AddProcessById(fake::kClientImage, kClientPid);
  }
  // Both logs are closed before the count of open event sources is taken, so a handle left over
  // from any test here fails that test.
  void TearDown() override {
    CloseServiceEventLog();
    CloseEventTrail();
    EXPECT_EQ(fake::OpenEventSources(), 0);
    os::CloseHandle(ServiceStopEvent());
    ResetServiceHostForTesting();
    FakeOsTest::TearDown();
  }
  // The stop must be arranged before the run, since RunServiceHost returns when the service has
  // ended. The handler is asked for when the stop comes, not now. A run that does not end with 0
  // fails the test.
  static void RunServiceUntil(uint64_t stop_at) {
    fake::At(stop_at, [] { fake::ServiceHandler()(kServiceControlStop); });
    EXPECT_EQ(RunServiceHost(), 0);
  }
  // The text and the exit code are captured by value, because the script is made later, when a
  // worker is launched.
  static void WorkersSay(std::string text, uint32_t exit_code) {
    fake::SetChildBehaviour([=](const fake::ChildLaunch&) {
      return fake::ChildScript{fake::Pause(50), fake::Write(text), fake::Exit(exit_code)};
    });
  }
};

TEST_F(EventLogTest, AServiceRunReportsItsStartAFailedWorkerAndItsStop) {
  // The line end at the very end is stripped, while the one in the middle must come out as the two
  // characters \n and the ESC as \x1b.
  WorkersSay("QUOR worker: core startup failed: first\nsecond \x1b[2J\r\n", 70);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(1000u, kInformation, 1),
                                   std::make_tuple(3000u, kError, 3),
                                   std::make_tuple(1001u, kInformation, 1)));
  EXPECT_THAT(Reported(1000)->strings,
              ElementsAre(QUOR_PROJECT_VERSION, std::to_string(os::CurrentProcessId())));
  ASSERT_EQ(fake::Children().size(), 1u);
  // The trail's text of the error, its controls escaped: a line break forges no line.
  EXPECT_THAT(Reported(3000)->strings,
              ElementsAre(std::to_string(fake::Children()[0]->process->pid), "70",
                          "QUOR worker: core startup failed: first\\nsecond \\x1b[2J"));
  EXPECT_THAT(Reported(1001)->strings, ElementsAre("requested", "0"));
}

TEST_F(EventLogTest, AWorkerThatEndedWellIsNoEvent) {
  WorkersSay("", 0);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  // Proves that a worker did run, so the missing report 3000 comes from its exit code 0 and not
  // from a start that never happened.
  EXPECT_EQ(fake::Children().size(), 1u);
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(1000u, kInformation, 1),
                                   std::make_tuple(1001u, kInformation, 1)));
}

TEST_F(EventLogTest, ADeniedClientIsAWarningWithWhoAndWhy) {
  // Gives the process id from SetUp another image, so the same client now counts as a foreign
  // program.
  fake::AddProcessById(u"C:\\Users\\u\\quor.exe", kClientPid);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  EXPECT_EQ(a->Received(), "D");
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(1000u, kInformation, 1),
                                   std::make_tuple(2000u, kWarning, 2),
                                   std::make_tuple(1001u, kInformation, 1)));
  // The strings are the process id, the session, the image and the reason, in that order.
  EXPECT_THAT(Reported(2000)->strings,
              ElementsAre(std::to_string(kClientPid), "1", "C:\\Users\\u\\quor.exe",
                          "image is not C:\\Program Files\\QUOR\\quor.exe"));
}

// Folded as the trail folds them: a flood of one denial is a handful of events.
TEST_F(EventLogTest, DenialsAreFoldedAsInTheTrail) {
  const char16_t* other = u"C:\\Users\\u\\quor.exe";
  OpenServiceEventLog();
  // The first denial is reported in full as 2000 with its process id 10; the two after it are held
  // back and counted.
  for (int i = 0; i < 3; ++i) ReportClientDenied(10 + i, 1, other, "image is not ours");
  ReportClientDenied(20, 1, u"C:\\Users\\u\\b.exe", "image is not ours");
  // Past a minute, the next denial of the same kind reports the count with itself included: 2 held
  // back + 1 = 3. The two after it wait again.
  fake::AdvanceTo(61000);
  for (int i = 0; i < 3; ++i) ReportClientDenied(30 + i, 1, other, "image is not ours");
  // Brings out the last 2 held back. The denial of b.exe came once and has nothing pending, so it
  // adds no event.
  ReportPendingDenials();
  std::vector<std::pair<uint32_t, std::string>> seen;
  for (const fake::ReportedEvent& e : fake::ReportedEvents()) seen.emplace_back(e.id, e.strings[0]);
  EXPECT_THAT(seen, ElementsAre(std::make_pair(2000u, "10"), std::make_pair(2000u, "20"),
                                std::make_pair(2001u, "3"), std::make_pair(2001u, "2")));
  // A repeated report starts with the count and names no process id, since it stands for several
  // clients.
  EXPECT_THAT(fake::ReportedEvents()[2].strings,
              ElementsAre("3", "C:\\Users\\u\\quor.exe", "image is not ours"));
  EXPECT_EQ(fake::ReportedEvents()[2].type, kWarning);
}

TEST_F(EventLogTest, AListenerErrorIsAnError) {
  // One call fails, and the run below must still go on to the stop and end with 0.
  fake::FailCall("ConnectNamedPipe", 1, 1450);  // ERROR_NO_SYSTEM_RESOURCES
  RunServiceUntil(5000);
  // The 5000 here is the event id; it has nothing to do with the stop time above.
  const fake::ReportedEvent* error = Reported(5000);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->type, kError);
  EXPECT_EQ(error->category, 1);
  EXPECT_THAT(error->strings, ElementsAre("ConnectNamedPipe", "1450", ::testing::_));
}

TEST_F(EventLogTest, TheKillSwitchSetAndLiftedAreInformation) {
  OpenServiceEventLog();
  ASSERT_TRUE(SetKillSwitchMarker());
  DeleteKillSwitchMarker();
  DeleteKillSwitchMarker();  // nothing left to lift: no event
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(4000u, kInformation, 4),
                                   std::make_tuple(4001u, kInformation, 4)));
  EXPECT_THAT(fake::ReportedEvents()[0].strings, ::testing::IsEmpty());
}

// Each trail problem is reported once per run, not at every event that meets it again.
TEST_F(EventLogTest, TrailProblemsAreWarningsReportedOncePerRun) {
  // Users may change this folder, so the trail refuses it, and all three events below run into the
  // same refusal.
  fake::AddFolder(kData).dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
  OpenServiceEventLog();
  OpenEventTrail();
  for (int i = 0; i < 3; ++i) RecordEvent(EventLine("note"));
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(6000u, kWarning, 5)));
  EXPECT_THAT(Reported(6000)->strings, ElementsAre("C:\\Program Files\\QUOR\\data"));

  fake::RemoveNode(kData);
  OpenEventTrail();  // a new run: the service makes the folder anew, private
  fake::FailAllCalls("MoveFileExW", 32);
  const std::string big(3000, 'x');
  // 400 lines of over 3000 bytes pass 1 MiB, so a rotation falls due. The rename fails at each
  // later event too, and one report has to do for them all.
  for (int i = 0; i < 400; ++i) RecordEvent(EventLine("note").Text("what", big));
  EXPECT_THAT(Kinds(), ElementsAre(std::make_tuple(6000u, kWarning, 5),
                                   std::make_tuple(6001u, kWarning, 5)));
  EXPECT_THAT(Reported(6001)->strings, ElementsAre("32"));
}

TEST_F(EventLogTest, AnEventLogThatCannotBeOpenedLeavesServingUnharmed) {
  // The worker runs until it is cancelled, so the service has a tunnel to serve and to stop while
  // its event log is missing.
  test::WorkersStopOnCancel(100);
  fake::FailAllCalls("RegisterEventSourceW", 1722);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  EXPECT_EQ(a->Received(), "") << "handed off to a worker as always";
  EXPECT_EQ(fake::ServiceReports().back().win32_exit_code, 0u);
  EXPECT_TRUE(fake::ReportedEvents().empty());
}

TEST_F(EventLogTest, AReportThatFailsKeepsTheCallersLastError) {
  OpenServiceEventLog();
  fake::FailAllCalls("ReportEventW", 1502);
  // Set last, so that nothing but the report can change it. The failing call inside sets 1502,
  // which must not reach the caller.
  os::SetLastError(1234);
  ReportKillSwitch(true);
  EXPECT_EQ(os::LastError(), 1234u);
}

}  // namespace
}  // namespace quor
