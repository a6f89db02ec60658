// A worker mode run by a custom action: every line it prints reaches the installer's log, a
// failure becomes 1603 with its reason as the installer's error, and the deadline covers the
// whole child, output and all (a child that hangs with its output open is ended).
#include "setup/mode_runner.h"

#include <string>
#include <vector>

#include "os/child_process.h"
#include "support/fake_child_process.h"
#include "support/fake_os.h"
#include "support/fake_test.h"

namespace quor::setup {
namespace {

// The space in "Program Files" matters: without quotes around the path, the command line would
// split there.
constexpr char16_t kExe[] = u"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe";

// Keeps progress lines and errors apart and in order, so a test can compare the complete lists and
// notice an extra or missing line.
struct RecordingLog final : InstallerLog {
  void Info(const std::u16string& line) override { infos.push_back(line); }
  void Error(const std::u16string& reason) override { errors.push_back(reason); }
  std::vector<std::u16string> infos;
  std::vector<std::u16string> errors;
};

class ModeRunnerTest : public fake::FakeOsTest {
 protected:
  // Sets the script for the child first, since RunModeStep starts it and returns only with the
  // outcome. The default deadline of 120000 ms is what the "within 120 s" messages below are
  // formed from.
  uint32_t Run(fake::ChildScript script, uint32_t deadline_ms = 120000) {
    fake::SetChildBehaviour([script](const fake::ChildLaunch&) { return script; });
    return RunModeStep(log_, kExe, u"--remove-service", u"removing the tunnel service",
                       deadline_ms);
  }
  RecordingLog log_;
};

TEST_F(ModeRunnerTest, EveryLineIsLoggedAndEachOutcomeMapsToItsCodeAndReason) {
  const std::u16string running = std::u16string(u"running ") + kExe + u" --remove-service";
  struct Row {
    const char* name;
    fake::ChildScript script;
    uint32_t code;
    std::vector<std::u16string> infos;  // after the "running" line
    std::vector<std::u16string> errors;
  };
  // In the first row one line arrives in two writes 50 ms apart and must be logged once, joined
  // and without its line ending; "second" has no line ending at all and must still be logged. In
  // the second row the printed line appears twice, as progress and as the reason in the error. A
  // timeout does not quote the output: "half" is logged, but the error leaves it out.
  const Row rows[] = {
      {"success, lines in pieces",
       {fake::Write("QUOR worker: outbound traffic is blocked, but not by the tunnel service; "),
        fake::Pause(50), fake::Write("the block stays\r\nsecond"), fake::Exit(0)},
       0,
       {u"QUOR worker: outbound traffic is blocked, but not by the tunnel service; the block "
        u"stays",
        u"second", u"removing the tunnel service: done"},
       {}},
      {"a failure with its reason",
       {fake::Write("QUOR worker: could not lift the kill switch's outbound block\r\n"),
        fake::Exit(69)},
       kInstallFailure,
       {u"QUOR worker: could not lift the kill switch's outbound block"},
       {u"removing the tunnel service failed (exit code 69): QUOR worker: could not lift the "
        u"kill switch's outbound block"}},
      {"a failure that says nothing",
       {fake::Exit(70)},
       kInstallFailure,
       {},
       {u"removing the tunnel service failed (exit code 70)"}},
      // The output closes early, the child lingers past the deadline: it is ended.
      {"a child that hangs after closing its output",
       {fake::Write("half\n"), fake::CloseOutput(), fake::Pause(fake::kForever)},
       kInstallFailure,
       {u"half"},
       {u"removing the tunnel service: the worker did not finish within 120 s"}},
      {"a child that hangs with its output open",
       {fake::Pause(fake::kForever)},
       kInstallFailure,
       {},
       {u"removing the tunnel service: the worker did not finish within 120 s"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // SetUp runs once per test, not per row, so the fake system and the log are cleared here.
    // Otherwise children and lines from earlier rows would be counted again.
    fake::Reset();
    log_ = RecordingLog{};
    uint64_t started = fake::Now();
    EXPECT_EQ(Run(row.script), row.code);
    // The "running" line is logged before any output, so it is expected first in each row,
    // including the rows whose child prints nothing.
    std::vector<std::u16string> infos = {running};
    infos.insert(infos.end(), row.infos.begin(), row.infos.end());
    EXPECT_EQ(log_.infos, infos);
    EXPECT_EQ(log_.errors, row.errors);
    // The bound is 125100 ms from the start of the row, which leaves a margin past the deadline
    // for ending the child.
    EXPECT_LE(fake::Now() - started, 120000u + 5000u + 100u) << "the deadline covers the child";
    ASSERT_EQ(fake::Children().size(), 1u);
    const fake::ChildLaunch& launch = fake::Children()[0]->launch;
    EXPECT_EQ(launch.application, kExe);
    EXPECT_EQ(launch.command_line, u"\"" + std::u16string(kExe) + u"\" --remove-service");
    EXPECT_NE(launch.creation_flags & os::kCreateNoWindow, 0u) << "no console window";
    EXPECT_TRUE(launch.std_input_null);
    // Both output streams share one pipe, so a reason is captured whichever of them the worker
    // writes it to.
    EXPECT_TRUE(launch.std_output_is_pipe && launch.std_error_is_std_output);
    EXPECT_EQ(launch.inherited.size(), 1u) << "only the pipe's write end is inherited";
    // Only a child that ran out of time may be ended by force. Those rows are recognised by the
    // word "within" in their single error, so rewording the timeout message, or using that word in
    // another error, changes what is expected here.
    EXPECT_EQ(fake::Children()[0]->terminated,
              row.errors.size() == 1 && row.errors[0].find(u"within") != std::u16string::npos);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

TEST_F(ModeRunnerTest, AWorkerThatCannotStartIsAFailureWithItsError) {
  // The first CreateProcessW call fails with error 2. That number must reach the installer's error
  // in parentheses, after the step's description, and the step must still return the common
  // failure code.
  fake::FailCall("CreateProcessW", 1, 2);
  EXPECT_EQ(
      RunModeStep(log_, kExe, u"--install-service", u"registering the tunnel service", 120000),
      kInstallFailure);
  EXPECT_EQ(log_.errors,
            std::vector<std::u16string>{
                u"registering the tunnel service: the worker could not be started (2)"});
}

TEST_F(ModeRunnerTest, AFolderArgumentKeepsItsClosingQuote) {
  std::u16string line;
  std::u16string folder = u"C:\\Apps\\QUOR\\";
  ASSERT_TRUE(
      FormatModeCommandLine(u"C:\\t\\quor-worker.exe", u"--check-install-dir", &folder, &line));
  EXPECT_EQ(line, u"\"C:\\t\\quor-worker.exe\" --check-install-dir \"C:\\Apps\\QUOR\\\\\"");
  // A folder containing a quote is refused outright instead of being escaped, so the caller has to
  // check the result before using the line.
  folder = u"C:\\a\"b";
  EXPECT_FALSE(FormatModeCommandLine(u"x.exe", u"--check-install-dir", &folder, &line));
}

}  // namespace
}  // namespace quor::setup
