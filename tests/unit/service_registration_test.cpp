/*
 * Checks installing and removing the tunnel service against a fake service manager, through exit
 * codes, printed messages and the entry left behind. Installing verifies the program's own
 * location, opens the manager, creates the service or reconfigures an existing one, then sets its
 * description and access list. Removing stops a running service, waits for its state and then its
 * process, and asks for deletion even when those waits run out. Waits use the virtual clock, so
 * poll counts and end times are exact.
 */
#include "service/service_registration.h"

#include <functional>

#include "common/wide_path.h"
#include "support/expected_registration.h"
#include "support/fake_files.h"
#include "support/fake_os.h"
#include "support/fake_security.h"
#include "support/fake_service_config.h"
#include "support/fake_test.h"
#include "support/fake_worker_job.h"
#include "trust/install_layout.h"

namespace quor {
namespace {

// Starts each test with a valid installed layout and no service, and fails any test that leaves a
// service manager handle open.
class ServiceRegistrationTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
  }
  void TearDown() override {
    EXPECT_EQ(fake::OpenScHandleCount(), 0) << "service manager handles left open";
    FakeOsTest::TearDown();
  }
  // The number differs by operation: a failed registration prints the Windows error, a failed
  // removal prints the exit code.
  static std::string Message(const char* what, uint64_t number) {
    return std::string("QUOR worker: could not ") + what + " the tunnel service (" +
           std::to_string(number) + ")\n";
  }
};

TEST_F(ServiceRegistrationTest, InstallRegistersTheServiceAsTheTableSays) {
  EXPECT_EQ(InstallTunnelService(), 0);
  const fake::ServiceEntry* s = fake::FindService(expected::kServiceName);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->display_name, u"QUOR Tunnel");
  EXPECT_EQ(s->command_line, expected::kServiceCommandLine);
  EXPECT_EQ(s->service_type, 0x10u);
  EXPECT_EQ(s->start_type, 3u);
  EXPECT_EQ(s->error_control, 1u);
  // Creating with no account name gives LocalSystem by Windows' own default, unlike a
  // reconfiguration, which has to name it.
  EXPECT_EQ(s->account, u"") << "LocalSystem: no account name on creation";
  EXPECT_EQ(s->description, expected::kServiceDescription);
  EXPECT_EQ(s->dacl_sddl, expected::kServiceDacl);
  EXPECT_EQ(s->state, 1u) << "installing never starts the service";
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
}

TEST_F(ServiceRegistrationTest, InstallingAgainReconfiguresAndLeavesARunningServiceRunning) {
  fake::ServiceEntry& old = fake::AddService(expected::kServiceName, true);
  // These values differ from the expected ones, so a field that reconfiguring skipped would show.
  old.command_line = u"C:\\elsewhere.exe";
  old.start_type = 2;
  old.description = u"old";
  EXPECT_EQ(InstallTunnelService(), 0);
  const fake::ServiceEntry* s = fake::FindService(expected::kServiceName);
  EXPECT_EQ(s->command_line, expected::kServiceCommandLine);
  EXPECT_EQ(s->start_type, 3u);
  // When an existing service is changed, a missing account name means leave it as it is, so
  // LocalSystem is given explicitly with an empty password.
  EXPECT_EQ(s->account, u"LocalSystem");
  EXPECT_TRUE(s->password_given);
  EXPECT_EQ(s->password, u"");
  EXPECT_EQ(s->display_name, u"QUOR Tunnel");
  EXPECT_EQ(s->configuration_changes, 1);
  EXPECT_EQ(s->dacl_sddl, expected::kServiceDacl);
  EXPECT_EQ(s->state, 4u);
  EXPECT_EQ(s->stop_controls, 0);
}

TEST_F(ServiceRegistrationTest, OutsideTheProtectedLayoutNothingIsTouched) {
  fake::SetOwnModulePath(u"C:\\Temp\\quor-worker.exe");
  EXPECT_EQ(InstallTunnelService(), 71);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(ServiceRegistrationTest, AnOwnPathThatCannotBeReadAgainIs70WithoutAMessage) {
  WidePath folder;
  ASSERT_TRUE(VerifySelfLocation(&folder));
  // The trial check above counts the path reads one verification makes. Installing verifies first
  // and then reads the path again, so if the check reads once, the second read is the one to fail.
  fake::FailCall("GetModuleFileNameW", fake::CallCount("GetModuleFileNameW") + 1, 8);
  EXPECT_EQ(InstallTunnelService(), 70);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(ServiceRegistrationTest, AManagerThatCannotBeOpenedIs77Or70WithoutAMessage) {
  fake::FailCall("OpenSCManagerW", 1, 5);
  EXPECT_EQ(InstallTunnelService(), 77);
  // The call number counts from this point, so 1 means the next call although the manager was
  // already opened once above.
  fake::FailCall("OpenSCManagerW", 1, 1722);
  EXPECT_EQ(InstallTunnelService(), 70);
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(ServiceRegistrationTest, EachFailingStepGivesItsExitCodeAndPrintsItsOwnError) {
  struct Row {
    const char* call;
    // Opening and changing an existing service are reached only when creation finds the name
    // taken, so those rows register it beforehand.
    bool exists;  // the service is already registered (the reopen path)
  };
  const Row rows[] = {
      {"CreateServiceW", false},
      {"OpenServiceW", true},
      {"ChangeServiceConfigW", true},
      {"ChangeServiceConfig2W", false},
      {"ConvertStringSecurityDescriptorToSecurityDescriptorW", false},
      {"SetServiceObjectSecurity", false},
  };
  for (const Row& row : rows) {
    for (uint32_t error : {5u, 1234u}) {
      SCOPED_TRACE(std::string(row.call) + " " + std::to_string(error));
      fake::Reset();
      fake::AddInstalledLayout();
      if (row.exists) fake::AddService(expected::kServiceName, false);
      fake::FailCall(row.call, 1, error);
      // Access denied, error 5, is told apart as 77; the other error becomes 70.
      EXPECT_EQ(InstallTunnelService(), error == 5 ? 77 : 70);
      EXPECT_EQ(fake::StderrText(), Message("register", error));
      EXPECT_EQ(fake::OpenScHandleCount(), 0);
      EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
    }
  }
}

TEST_F(ServiceRegistrationTest, AServiceStillMarkedForDeletionIsWaitedOut) {
  fake::MarkNameForDeletionUntil(expected::kServiceName, 3000);
  EXPECT_EQ(InstallTunnelService(), 0);
  // Attempts are 250 ms apart: twelve fail between 0 and 2750, and the thirteenth succeeds at
  // 3000.
  EXPECT_EQ(fake::CallCount("CreateServiceW"), 13);
  EXPECT_EQ(fake::Now(), 3000u);
  EXPECT_NE(fake::FindService(expected::kServiceName), nullptr);
}

TEST_F(ServiceRegistrationTest, FortyAttemptsThenTheMarkedForDeletionError) {
  fake::MarkNameForDeletionUntil(expected::kServiceName, fake::kForever);
  EXPECT_EQ(InstallTunnelService(), 70);
  EXPECT_EQ(fake::CallCount("CreateServiceW"), 40);
  EXPECT_EQ(fake::Now(), 40u * 250u) << "the 40th attempt's sleep is over too";
  EXPECT_EQ(fake::StderrText(), Message("register", 1072));
}

// Shares the layout, the handle check and the message helper with the installation tests.
class ServiceRemovalTest : public ServiceRegistrationTest {};

TEST_F(ServiceRemovalTest, NothingInstalledIsSuccess) {
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(ServiceRemovalTest, ManagerOrServiceThatCannotBeOpenedIs77Or70WithoutAMessage) {
  struct Row {
    const char* call;
    uint32_t error;
    int code;
  };
  for (const Row& row : {Row{"OpenSCManagerW", 5, 77}, Row{"OpenSCManagerW", 6, 70},
                         Row{"OpenServiceW", 5, 77}, Row{"OpenServiceW", 1722, 70}}) {
    SCOPED_TRACE(std::string(row.call) + " " + std::to_string(row.error));
    fake::AddService(expected::kServiceName, false);
    fake::FailCall(row.call, 1, row.error);
    EXPECT_EQ(RemoveTunnelService(), row.code);
    EXPECT_NE(fake::FindService(expected::kServiceName), nullptr);
  }
  // Output gathers over all four rows, so one check covers them. A failure to open stays silent,
  // while a failed deletion prints.
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(ServiceRemovalTest, AStoppedServiceIsDeletedWithoutWaiting) {
  fake::AddService(expected::kServiceName, false);
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
  EXPECT_EQ(fake::Now(), 0u);
  EXPECT_TRUE(fake::OpenProcessAccesses().empty());
}

TEST_F(ServiceRemovalTest, ARunningServiceIsStoppedItsProcessAwaitedAndDeleted) {
  fake::ServiceEntry& s = fake::AddService(expected::kServiceName, true);
  s.stop_takes_ms = 2000;
  s.process_lingers_ms = 500;
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
  // The stop takes 2000 ms and the process lingers 500 ms more; the two waits follow one another.
  EXPECT_EQ(fake::Now(), 2500u);
  // The process is opened once, with just the right to wait for its end.
  EXPECT_EQ(fake::OpenProcessAccesses(), (std::vector<uint32_t>{0x00100000}));
  EXPECT_EQ(fake::StderrText(), "");
}

// In the second row the service stops at 29950, after the last poll at 29900. The final sleep ends
// at 30000 with no further query, so the stop goes unnoticed and the result is 75.
TEST_F(ServiceRemovalTest, NotStoppedInTimeIsStillMarkedForDeletionAnd75) {
  struct Row {
    const char* name;
    uint64_t stop_takes, lingers;
    uint64_t ends_at;
  };
  const Row rows[] = {
      {"still stopping after 300 polls", fake::kForever, 0, 300u * 100u},
      {"stopped on the 300th sleep", 300u * 100u - 50u, 0, 300u * 100u},
      {"its process outlives 10000 ms", 1000, fake::kForever, 1000u + 10000u},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Also returns the clock to 0, from which ends_at is counted.
    fake::Reset();
    fake::ServiceEntry& s = fake::AddService(expected::kServiceName, true);
    s.stop_takes_ms = row.stop_takes;
    s.process_lingers_ms = row.lingers;
    EXPECT_EQ(RemoveTunnelService(), 75);
    EXPECT_EQ(fake::Now(), row.ends_at);
    // Deletion was asked for: the entry goes once it has stopped and its last handle is closed.
    EXPECT_EQ(fake::CallCount("DeleteService"), 1);
    const fake::ServiceEntry* left = fake::FindService(expected::kServiceName);
    EXPECT_TRUE(left == nullptr || left->marked_for_delete);
    EXPECT_EQ(fake::StderrText(), Message("remove", 75));
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

TEST_F(ServiceRemovalTest, AStopThatArrivesOnTheLastPollCounts) {
  fake::ServiceEntry& s = fake::AddService(expected::kServiceName, true);
  // Polls run at 0, 100 and so on, which puts the 300th at 29900, just when the stop completes.
  // The extra query in the count is the one made before the polling.
  s.stop_takes_ms = 299u * 100u;
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::CallCount("QueryServiceStatusEx"), 1 + 300);
}

TEST_F(ServiceRemovalTest, AFailedQueryEndsThePollingWithTheLastStateRead) {
  fake::ServiceEntry& s = fake::AddService(expected::kServiceName, true);
  s.stop_takes_ms = fake::kForever;
  // Call 1 is the query before the polling, so call 4 is the poll at 200 ms. The last state read
  // was still not stopped, which gives 75 without another sleep.
  fake::FailCall("QueryServiceStatusEx", 4, 6);  // the third poll
  EXPECT_EQ(RemoveTunnelService(), 75);
  EXPECT_EQ(fake::Now(), 200u);
}

TEST_F(ServiceRemovalTest, DeletionOutcomes) {
  struct Row {
    uint32_t error;
    int code;
    bool message;
  };
  // Error 1072 means the service is already marked for deletion, which is what removal wants, so
  // it counts as success.
  for (const Row& row : {Row{1072, 0, false}, Row{5, 77, true}, Row{1722, 70, true}}) {
    SCOPED_TRACE(row.error);
    fake::Reset();
    fake::AddService(expected::kServiceName, false);
    fake::FailCall("DeleteService", 1, row.error);
    EXPECT_EQ(RemoveTunnelService(), row.code);
    // Error 1722 is printed as 70, since the removal message carries the exit code.
    EXPECT_EQ(fake::StderrText(), row.message ? Message("remove", row.code) : "");
  }
}

}  // namespace
}  // namespace quor
