// Every seam call of one netsh run, failed in turn: a true result always carries the tool's own
// exit code, the tool only ever inherits its output pipe, and a tool that was started is never
// left running without a reason.
#include <string>
#include <vector>

#include "netsh/netsh_runner.h"
#include "support/fake_child_process.h"
#include "support/fault_sweep.h"

namespace quor {
namespace {

constexpr char16_t kImage[] = u"C:\\Program Files\\QUOR\\quor.exe";
constexpr uint32_t kUntouched = 12345;
const std::string kOutput =
    "Domain Profile Settings:\r\nFirewall Policy   BlockInbound,AllowOutbound\r\n";

struct Result {
  bool ok;
  uint32_t exit_code;
  uint32_t length;
  std::string output;
};

Result RunTool() {
  // Output in three pieces with pauses, so the capture peeks, reads and waits on an empty pipe.
  fake::SetChildBehaviour([](const fake::ChildLaunch&) {
    return fake::ChildScript{fake::Write(kOutput.substr(0, 20)),  fake::Pause(30),
                             fake::Write(kOutput.substr(20, 30)), fake::Pause(25),
                             fake::Write(kOutput.substr(50)),     fake::Exit(7)};
  });
  const char* const args[] = {"advfirewall", "firewall", "add", "rule", "program="};
  std::vector<uint8_t> output(kNetshOutputBytes, 0);
  Result r{false, kUntouched, kUntouched, ""};
  r.ok = RunNetsh(args, 5, kImage, &r.exit_code, output.data(), &r.length);
  if (r.length <= kNetshOutputBytes) r.output.assign(output.begin(), output.begin() + r.length);
  return r;
}

void CheckRun(const Result& r, const fake::Fault* fault) {
  const auto& children = fake::Children();
  ASSERT_LE(children.size(), 1u);
  if (!children.empty()) {
    const fake::ChildLaunch& launch = children[0]->launch;
    EXPECT_THAT(launch.inherited, ::testing::ElementsAre("pipe-write"));
    EXPECT_TRUE(launch.std_input_null);
  }
  if (r.ok) {
    ASSERT_EQ(children.size(), 1u);
    EXPECT_TRUE(children[0]->process->exited);
    EXPECT_EQ(r.exit_code, 7u) << "true with an exit code the tool did not give";
    EXPECT_EQ(r.output, kOutput) << "true with the output cut short";
    return;
  }
  ASSERT_NE(fault, nullptr) << "false with nothing failing";
  EXPECT_EQ(r.exit_code, kUntouched) << "the exit code is written only on success";
  if (children.empty()) return;
  EXPECT_EQ(r.length == 0 || r.length <= kOutput.size(), true);
  const fake::Child& child = *children[0];
  bool ended = child.process->exited || child.terminated;
  // Only a wait that failed may leave the tool to finish on its own.
  if (!ended) {
    EXPECT_EQ(fault->call, "WaitForSingleObject");
  }
}

TEST(NetshRunnerSweepTest, EveryFailingCallIsAFalseResultOrTheToolsOwnExitCode) {
  std::size_t swept = fake::SweepFaults<Result>(RunTool, CheckRun);
  fake::ReportSwept("run_netsh", swept);
  EXPECT_GE(swept, 10u);
}

// A tool that says nothing past the time limit: the recorded run ends it by force.
TEST(NetshRunnerSweepTest, ASilentToolIsEndedOrTheFailureSaysWhyNot) {
  std::size_t swept = fake::SweepFaults<Result>(
      [] {
        fake::SetChildBehaviour([](const fake::ChildLaunch&) {
          return fake::ChildScript{fake::Pause(20000), fake::Write("late"), fake::Exit(0)};
        });
        const char* const args[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
        uint8_t output[kNetshOutputBytes];
        Result r{false, kUntouched, kUntouched, ""};
        r.ok = RunNetsh(args, 4, kImage, &r.exit_code, output, &r.length);
        return r;
      },
      [](const Result& r, const fake::Fault* fault) {
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.exit_code, kUntouched);
        if (fake::Children().empty()) {
          EXPECT_NE(fault, nullptr);
          return;
        }
        const fake::Child& child = *fake::Children()[0];
        if (fault == nullptr) {
          EXPECT_TRUE(child.terminated);
          EXPECT_EQ(child.terminate_exit_code, 1u);
        }
        if (!child.terminated) {
          EXPECT_TRUE(fault != nullptr && fault->call == "TerminateProcess")
              << "a silent tool left running";
        }
      });
  fake::ReportSwept("run_netsh_silent", swept);
  EXPECT_GE(swept, 8u);
}

// What the sweep found: only a broken pipe ends the capture as the tool's own close; a peek that
// fails otherwise must not pass a cut output off as the whole answer.
TEST(NetshRunnerSweepTest, APeekThatFailsOtherwiseThanBrokenPipeEndsTheTool) {
  fake::Reset();
  fake::FailCall("PeekNamedPipe", 2, 233);  // ERROR_PIPE_NOT_CONNECTED, after the first piece
  Result r = RunTool();
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit_code, kUntouched);
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(fake::Children()[0]->terminate_exit_code, 1u);
  EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
}

}  // namespace
}  // namespace quor
