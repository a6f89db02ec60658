// The worker's "--console-ctrl-c <pid>" mode: the helper that joins a standalone worker's
// console in the client library's caller's place and generates Ctrl+C there.
#include "core/console_ctrl_c.h"

#include <memory>
#include <string>

#include "support/fake_console.h"
#include "support/fake_test.h"
#include "support/fault_sweep.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint32_t kWorkerPid = 4321;
constexpr char kUnsupported[] = "QUOR internal worker: unsupported invocation\n";

class ConsoleCtrlCTest : public fake::FakeOsTest {
 protected:
  // A worker with a console of its own that records each Ctrl+C reaching it.
  std::shared_ptr<fake::Process> Worker() {
    auto worker = std::make_shared<fake::Process>();
    worker->pid = kWorkerPid;
    worker->console = 77;
    fake::AddConsoleProcess(worker);
    fake::SetCtrlCBehaviour([this](const std::shared_ptr<fake::Process>&) { ++arrived_; });
    return worker;
  }
  int arrived_ = 0;
};

TEST_F(ConsoleCtrlCTest, TheEventIsGeneratedInTheWorkersConsoleAndIgnoredHere) {
  Worker();
  EXPECT_EQ(SendConsoleCtrlC("4321"), 0);
  EXPECT_THAT(fake::ConsoleSteps(), ElementsAre("attach:4321", "ignore:1", "ctrl-c"));
  fake::AdvanceTo(fake::Now() + 100);
  EXPECT_EQ(arrived_, 1);
  // The event came to the helper too, later and on its own thread, after the attach had reset
  // its handlers: only the flag keeps it from ending with 0xC000013A.
  EXPECT_EQ(fake::CtrlCReceived(), 1);
  EXPECT_FALSE(fake::EndedByCtrlC());
  EXPECT_EQ(fake::StderrText(), "");
}

// Run by hand from a console window, the helper leaves that console first.
TEST_F(ConsoleCtrlCTest, AHelperWithAConsoleLeavesItFirst) {
  Worker();
  fake::SetOwnConsole(5);
  EXPECT_EQ(SendConsoleCtrlC("4321"), 0);
  EXPECT_THAT(fake::ConsoleSteps(), ElementsAre("detach", "attach:4321", "ignore:1", "ctrl-c"));
}

TEST_F(ConsoleCtrlCTest, AConsoleThatCannotBeJoinedIs69AndNothingIsGenerated) {
  struct Case {
    const char* name;
    uint64_t console_ready_at;
    bool exited;
  };
  for (const Case& c : {Case{"no console yet", 1000, false}, Case{"gone", 0, true},
                        Case{"no such process", 0, false}}) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    arrived_ = 0;
    auto worker = Worker();
    worker->console_ready_at = c.console_ready_at;
    worker->exited = c.exited;
    const char* pid = std::string(c.name) == "no such process" ? "4322" : "4321";
    EXPECT_EQ(SendConsoleCtrlC(pid), 69);
    EXPECT_THAT(fake::ConsoleSteps(), IsEmpty());
    fake::AdvanceTo(fake::Now() + 100);
    EXPECT_EQ(arrived_, 0);
  }
}

TEST_F(ConsoleCtrlCTest, AnArgumentThatIsNoProcessIdIs64) {
  for (const char* pid : {"", "0", "01", "-1", "+1", "1x", " 1", "4294967296", "99999999999"}) {
    SCOPED_TRACE(std::string("[") + pid + "]");
    fake::Reset();
    EXPECT_EQ(SendConsoleCtrlC(pid), 64);
    EXPECT_EQ(fake::StderrText(), kUnsupported);
    EXPECT_THAT(fake::ConsoleSteps(), IsEmpty());
  }
  fake::Reset();
  EXPECT_EQ(SendConsoleCtrlC("4294967295"), 69) << "the largest id is an id";
}

TEST(ConsoleCtrlCSweep, SendConsoleCtrlC) {
  int arrived = 0;
  auto run = [&]() -> int {
    arrived = 0;
    auto worker = std::make_shared<fake::Process>();
    worker->pid = kWorkerPid;
    worker->console = 77;
    fake::AddConsoleProcess(worker);
    fake::SetCtrlCBehaviour([&](const std::shared_ptr<fake::Process>&) { ++arrived; });
    int code = SendConsoleCtrlC("4321");
    fake::AdvanceTo(fake::Now() + 100);
    EXPECT_FALSE(fake::EndedByCtrlC());
    return code;
  };
  auto check = [&](const int& code, const fake::Fault* fault) {
    if (fault == nullptr) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(arrived, 1);
    } else if (fault->call == "FreeConsole") {
      EXPECT_EQ(code, 0) << "started without a console, there is none to leave";
    } else {
      EXPECT_EQ(code, fault->call == "AttachConsole" ? 69 : 70) << fault->Describe();
      EXPECT_EQ(arrived, 0);
    }
  };
  fake::ReportSwept("console_ctrl_c", fake::SweepFaults<int>(run, check));
}

}  // namespace
}  // namespace quor
