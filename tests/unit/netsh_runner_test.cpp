/*
 * Pins down how RunNetsh builds a command line, starts the tool, captures its output and gives up.
 * Each test scripts a fake child first, then calls Run, which fills the results with marker values
 * so that a field left unwritten can be told from one set to zero. The clock is simulated, so time
 * limits are checked to the millisecond without waiting. Script, clock, call counts and children
 * all live in the fake OS, so a second run in one test needs fake::Reset and its script again
 * where it should start afresh.
 */
#include "netsh/netsh_runner.h"

#include <string>
#include <vector>

#include "support/fake_child_process.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The path holds a space, so it stays one argument only if the whole piece is quoted.
constexpr char16_t kImage[] = u"C:\\Program Files\\QUOR\\quor.exe";
// No script here exits with this code, so finding it afterwards shows that RunNetsh did not write
// the field.
constexpr uint32_t kUntouchedExitCode = 12345;
constexpr uint32_t kUntouchedLength = 77;
constexpr uint8_t kFill = 0xAA;

class NetshRunnerTest : public fake::FakeOsTest {
 protected:
  struct Result {
    bool ok;
    uint32_t exit_code;
    uint32_t length;
    std::string output;  // the first `length` bytes
    bool unterminated;   // the byte after the output was not touched
  };

  // Calls RunNetsh with borrowed pointers into args, which outlive the call. The length keeps its
  // marker when the run is refused before any capture starts.
  Result Run(const std::vector<std::string>& args, const std::u16string& image = kImage) {
    std::vector<const char*> pointers;
    for (const std::string& a : args) pointers.push_back(a.c_str());
    // One byte more than RunNetsh may fill, so the byte after a full 4096-byte output can still be
    // inspected.
    std::vector<uint8_t> output(kNetshOutputBytes + 1, kFill);
    Result r{};
    r.exit_code = kUntouchedExitCode;
    r.length = kUntouchedLength;
    r.ok = RunNetsh(pointers.data(), pointers.size(), image.c_str(), &r.exit_code, output.data(),
                    &r.length);
    // Keeps a wrong length from reading past the buffer; output and unterminated then stay empty
    // and false.
    if (r.length <= kNetshOutputBytes) {
      r.output.assign(output.begin(), output.begin() + r.length);
      r.unterminated = output[r.length] == kFill;
    }
    return r;
  }

  // Must come before Run. The script is captured by value, so it may be a temporary at the call.
  static void Script(fake::ChildScript script) {
    fake::SetChildBehaviour([script](const fake::ChildLaunch&) { return script; });
  }

  // The count check does not stop the test, but at(0) throws if no child was started.
  static const fake::Child& OnlyChild() {
    EXPECT_EQ(fake::Children().size(), 1u);
    return *fake::Children().at(0);
  }
};

const std::vector<std::string> kShowPolicy = {"advfirewall", "show", "allprofiles",
                                              "firewallpolicy"};

TEST_F(NetshRunnerTest, StartsTheSystemNetshWithOnlyThePipesWriteEnd) {
  Script({fake::Write("Ok.\r\n"), fake::Exit(0)});
  Result r = Run(kShowPolicy);
  ASSERT_TRUE(r.ok);
  const fake::ChildLaunch& launch = OnlyChild().launch;
  EXPECT_EQ(launch.application, u"C:\\windows\\system32\\netsh.exe");
  EXPECT_EQ(launch.current_directory, u"C:\\windows\\system32");
  EXPECT_EQ(launch.command_line,
            u"\"C:\\windows\\system32\\netsh.exe\" advfirewall show allprofiles firewallpolicy");
  EXPECT_EQ(launch.creation_flags, 0x08080000u);
  EXPECT_TRUE(launch.std_input_null);
  EXPECT_TRUE(launch.std_output_is_pipe);
  EXPECT_TRUE(launch.std_error_is_std_output);
  EXPECT_THAT(launch.inherited, ElementsAre("pipe-write"));
  // The read end was made non-inheritable before the start, so nothing else could leak.
  EXPECT_THAT(launch.inheritable_at_launch, ElementsAre("pipe-write"));
}

TEST_F(NetshRunnerTest, ProgramAloneBecomesTheQuotedClientImage) {
  Script({fake::Exit(0)});
  // Only an argument that is exactly program= is replaced. A value after it, a prefix or a second
  // equals sign leaves the text as it is.
  ASSERT_TRUE(Run({"advfirewall", "program=", "program=x", "xprogram=", "program=="}).ok);
  EXPECT_EQ(OnlyChild().launch.command_line,
            u"\"C:\\windows\\system32\\netsh.exe\" advfirewall "
            u"\"program=C:\\Program Files\\QUOR\\quor.exe\" program=x xprogram= program==");
}

TEST_F(NetshRunnerTest, OutputAndExitCodeArePassedOnWithoutTerminator) {
  // The pause empties the pipe in mid-run, which must not be taken for the end of the output.
  Script({fake::Write("first "), fake::Pause(300), fake::Write("second\r\n"), fake::Exit(7)});
  Result r = Run(kShowPolicy);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.exit_code, 7u);
  EXPECT_EQ(r.output, "first second\r\n");
  EXPECT_TRUE(r.unterminated);
}

TEST_F(NetshRunnerTest, LongOutputIsCutAt4096ButDrainedToTheEnd) {
  const std::string flood = std::string(100000, 'f') + "end";
  // The tool has far more to write than the pipe holds, so it would block for good if reading
  // stopped once the buffer was full.
  fake::SetPipeCapacity(4096);
  Script({fake::Write(std::string(5000, 'a') + flood), fake::Exit(0)});
  Result r = Run(kShowPolicy);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.length, 4096u);
  EXPECT_EQ(r.output, std::string(4096, 'a'));
  // The tool could only finish because every byte was read, 512 at most each time.
  EXPECT_EQ(OnlyChild().bytes_written, 105003u);
  // 105003 / 512 rounds down to 205; the remaining 43 bytes need one more read, so this is a lower
  // bound.
  EXPECT_GE(fake::CallCount("ReadFile"), 105003 / 512);
}

TEST_F(NetshRunnerTest, SilentToolIsEndedWithExitCode1AfterTenSeconds) {
  Script({fake::Pause(60000), fake::Write("late"), fake::Exit(0)});
  Result r = Run(kShowPolicy);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit_code, kUntouchedExitCode);
  EXPECT_EQ(r.length, 0u);
  EXPECT_GE(fake::Now(), 10000u);
  // Leaves room for one 10 ms look at the pipe after the limit.
  EXPECT_LE(fake::Now(), 10010u);
  EXPECT_TRUE(OnlyChild().terminated);
  EXPECT_EQ(OnlyChild().terminate_exit_code, 1u);
}

// The pipe is looked at every 10 ms from the start: output there at 10000 ms is heard, a tool
// silent until just after that is ended.
TEST_F(NetshRunnerTest, TimeLimitIsExactlyTenSeconds) {
  for (uint64_t silent_ms : {uint64_t{10000}, uint64_t{10001}}) {
    // Also sets the clock back, which the check for exactly 10000 below relies on.
    fake::Reset();
    Script({fake::Pause(silent_ms), fake::Write("Ok.\r\n"), fake::Exit(0)});
    Result r = Run(kShowPolicy);
    bool heard = silent_ms == 10000;
    EXPECT_EQ(r.ok, heard) << silent_ms;
    EXPECT_EQ(OnlyChild().terminated, !heard) << silent_ms;
    if (!heard) {
      EXPECT_EQ(fake::Now(), 10000u);
      EXPECT_EQ(r.exit_code, kUntouchedExitCode);
    }
  }
}

TEST_F(NetshRunnerTest, ReadOfZeroBytesEndsTheToolAndFails) {
  // The tool would never end by itself, so only a forced end can finish this run.
  Script({fake::Write("Ok.\r\n"), fake::Pause(fake::kForever)});
  fake::ReadZeroBytesOnRead(1);
  Result r = Run(kShowPolicy);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit_code, kUntouchedExitCode);
  EXPECT_EQ(r.length, 0u);
  EXPECT_EQ(fake::CallCount("ReadFile"), 1);
  EXPECT_TRUE(OnlyChild().terminated);
  EXPECT_EQ(OnlyChild().terminate_exit_code, 1u);
}

TEST_F(NetshRunnerTest, TimeLimitCountsFromTheStartNotFromTheLastOutput) {
  // Dots at 0, 3, 6 and 9 s keep each silence far below ten seconds. A limit restarted by output
  // would not strike; one counted from the start ends the tool before the dot at 12 s.
  fake::ChildScript trickle;
  for (int i = 0; i < 10; ++i) {
    trickle.push_back(fake::Write("."));
    trickle.push_back(fake::Pause(3000));
  }
  Script(trickle);
  EXPECT_FALSE(Run(kShowPolicy).ok);
  EXPECT_GE(fake::Now(), 10000u);
  EXPECT_LE(fake::Now(), 10010u);
  EXPECT_TRUE(OnlyChild().terminated);
}

// The time limit is looked at only when the pipe is empty. 12000 reads of 512 bytes at 1 ms each
// pass ten seconds, yet the run succeeds.
TEST_F(NetshRunnerTest, ToolThatNeverLetsThePipeEmptyIsHeardOut) {
  // Each read takes 1 ms and the tool refills the pipe at once: 12 s of talking.
  fake::SetPipeReadCost(1);
  Script({fake::Write(std::string(12000 * 512, 'x')), fake::Exit(0)});
  Result r = Run(kShowPolicy);
  EXPECT_TRUE(r.ok);
  EXPECT_GE(fake::Now(), 12000u);
  EXPECT_FALSE(OnlyChild().terminated);
  EXPECT_EQ(r.length, 4096u);
}

// Closing the output starts a separate wait of 5000 ms for the exit. Here the tool needs 7000, so
// the result is false, but unlike a silent tool it is not ended by force.
TEST_F(NetshRunnerTest, ToolThatLingersAfterClosingItsOutputIsLeftRunning) {
  Script({fake::Write("Ok.\r\n"), fake::CloseOutput(), fake::Pause(7000), fake::Exit(0)});
  Result r = Run(kShowPolicy);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.exit_code, kUntouchedExitCode);
  EXPECT_EQ(fake::Now(), 5000u);
  EXPECT_FALSE(OnlyChild().terminated);
  EXPECT_FALSE(OnlyChild().process->exited);
}

TEST_F(NetshRunnerTest, ToolEndingWithinFiveSecondsOfClosingItsOutputCounts) {
  Script({fake::Write("Ok.\r\n"), fake::CloseOutput(), fake::Pause(4990), fake::Exit(3)});
  Result r = Run(kShowPolicy);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.exit_code, 3u);
  EXPECT_EQ(r.output, "Ok.\r\n");
}

TEST_F(NetshRunnerTest, CommandLineOf1803CharactersRunsAnd1804NeverStarts) {
  // "\"C:\windows\system32\netsh.exe\"" is 31 characters; a piece is at most 1283.
  const std::string wide(1282, 'w');
  Script({fake::Exit(0)});
  // The first piece is a space and 1282 characters, the second a space and 488: 31 + 1283 + 489 =
  // 1803.
  ASSERT_TRUE(Run({wide, std::string(1803 - 31 - 1283 - 1, 'n')}).ok);
  EXPECT_EQ(OnlyChild().launch.command_line.size(), 1803u);

  fake::Reset();
  Result r = Run({wide, std::string(1803 - 31 - 1283, 'n')});
  EXPECT_FALSE(r.ok);
  // The length keeps its marker because the refusal comes before the pipe is created.
  EXPECT_EQ(r.length, kUntouchedLength);
  EXPECT_EQ(fake::CallCount("CreatePipe"), 0);
  EXPECT_THAT(fake::Children(), IsEmpty());
}

// Arguments go on the command line unquoted: each must be one printable token without quotes.
TEST_F(NetshRunnerTest, ArgumentsThatCouldSplitOrQuoteAreRefused) {
  const std::string refused[] = {
      "", "a b", "a\tb", "a\nb", "a\"b", "\"", "a\x7f", "a\x80", "\xc3\xa9", "\x01", "x\x20",
  };
  for (const std::string& arg : refused) {
    fake::Reset();
    // Asks the builder directly as well as through Run, to see that a refusal leaves the line
    // empty even though the first argument was acceptable.
    NetshCommandLine line;
    const char* args[] = {"advfirewall", arg.c_str()};
    EXPECT_FALSE(BuildNetshCommandLine(u"C:\\n.exe", args, 2, kImage, &line))
        << testing::PrintToString(arg);
    EXPECT_EQ(line.size(), 0u);
    EXPECT_FALSE(Run({"advfirewall", arg}).ok) << testing::PrintToString(arg);
    EXPECT_EQ(fake::CallCount("CreatePipe"), 0);
    EXPECT_THAT(fake::Children(), IsEmpty());
  }
  Script({fake::Exit(0)});
  // The accepted range runs from ! to ~, and both ends are tried here.
  ASSERT_TRUE(Run({"!", "~", "a=b,c/d:e", "program="}).ok);
  EXPECT_EQ(OnlyChild().launch.command_line,
            u"\"C:\\windows\\system32\\netsh.exe\" ! ~ a=b,c/d:e "
            u"\"program=C:\\Program Files\\QUOR\\quor.exe\"");
}

TEST_F(NetshRunnerTest, OnePieceMustFitIn1284Units) {
  // The leading space counts too: 1 + 1283 = 1284, one too many.
  EXPECT_FALSE(Run({std::string(1283, 'p')}).ok);
  // The quoted image path counts against the same limit: 10 + path + 1 < 1284.
  EXPECT_FALSE(Run({"program="}, std::u16string(1273, u'q')).ok);
  EXPECT_EQ(fake::CallCount("CreatePipe"), 0);
  Script({fake::Exit(0)});
  EXPECT_TRUE(Run({"program="}, std::u16string(1272, u'q')).ok);
}

// The directory may fit while the tool path does not, so both lengths count. A path that does not
// fit is refused before a pipe exists.
TEST_F(NetshRunnerTest, SystemDirectoryAndToolPathMustFit) {
  struct Case {
    std::u16string directory;
    bool runs;
  } cases[] = {
      {u"C:\\" + std::u16string(246, u'd'), true},   // 249 + "\netsh.exe" = 259
      {u"C:\\" + std::u16string(247, u'd'), false},  // 260: no room for the NUL
      {u"C:\\" + std::u16string(256, u'd'), false},  // 259: the directory itself fits
      {u"C:\\" + std::u16string(257, u'd'), false},  // 260
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::SetSystemDirectory(c.directory);
    Script({fake::Exit(0)});
    EXPECT_EQ(Run(kShowPolicy).ok, c.runs) << c.directory.size();
    EXPECT_EQ(fake::CallCount("CreatePipe"), c.runs ? 1 : 0) << c.directory.size();
  }
  fake::Reset();
  fake::FailCall("GetSystemDirectoryW", 1, 5);
  EXPECT_FALSE(Run(kShowPolicy).ok);
}

// Follows one run and lets each step fail in turn. The length shows how far it got: untouched
// while the pipe is set up, 0 from then until output is read, and 5 once "Ok.\r\n" has been
// captured. A failed read ends the tool by force; a failure after the output has closed does not.
TEST_F(NetshRunnerTest, EveryFailureReturnsFalseAndClosesEverything) {
  struct Case {
    const char* call;
    bool started;     // the tool was running when the failure struck
    bool terminated;  // and was ended by force
    uint32_t length;  // output_length afterwards
  } cases[] = {
      {"CreatePipe", false, false, kUntouchedLength},
      {"SetHandleInformation", false, false, kUntouchedLength},
      {"InitializeProcThreadAttributeList", false, false, 0},
      {"HeapAlloc", false, false, 0},
      {"UpdateProcThreadAttribute", false, false, 0},
      {"CreateProcessW", false, false, 0},
      {"ReadFile", true, true, 0},
      {"WaitForSingleObject", true, false, 5},
      {"GetExitCodeProcess", true, false, 5},
  };
  for (const Case& c : cases) {
    fake::Reset();
    Script({fake::Write("Ok.\r\n"), fake::Pause(100), fake::Exit(0)});
    fake::FailCall(c.call, 1, 5);
    Result r = Run(kShowPolicy);
    EXPECT_FALSE(r.ok) << c.call;
    EXPECT_EQ(r.exit_code, kUntouchedExitCode) << c.call;
    EXPECT_EQ(r.length, c.length) << c.call;
    EXPECT_EQ(fake::Children().size(), c.started ? 1u : 0u) << c.call;
    if (c.started) {
      EXPECT_EQ(fake::Children()[0]->terminated, c.terminated) << c.call;
    }
    // Holds even where the tool was not ended by force: its handles are closed all the same.
    EXPECT_THAT(fake::OpenHandleKinds(), IsEmpty()) << c.call;
  }
}

}  // namespace
}  // namespace quor
