/*
 * Runs the standalone worker against a fake Windows and a fake core, from the frame on standard
 * input to the exit code. A test first queues the input and schedules signals, writes and closes
 * on the fake clock, because RunStandaloneCore() returns only when the run is over; then it reads
 * back the core's call list, the output and the allocations. The expected codes are 0 for a stop
 * by signal, 65 for bad input, 69 for an unusable library and 70 for other failures. Tests that
 * loop over cases reset the fake system in each round and install the core again afterwards.
 */
#include "core/standalone.h"

#include <algorithm>
#include <csignal>
#include <string>

#include "support/fake_console.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the length apart from the configuration so that a test can announce a size the data does
// not have. The four length bytes go out highest first: 258 becomes 00 00 01 02. With the 14 bytes
// of the magic line, the header is 18 bytes.
std::string Frame(const std::string& config, uint32_t length) {
  std::string frame = "QUOR-WORKER/1\n";
  frame += static_cast<char>(length >> 24);
  frame += static_cast<char>(length >> 16);
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length);
  return frame + config;
}

std::string Frame(const std::string& config) {
  return Frame(config, static_cast<uint32_t>(config.size()));
}

class StandaloneTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    // The flag is a global and outlives a test, so it is cleared here. A test that runs the worker
    // several times with signals may have to clear it between runs as well.
    g_standalone_stop_flag = 0;
  }
  fake::FakeCore& Core() { return fake::InstallFakeCore(); }
};

// The input is the whole of standard input, header included. It is a std::string because frames
// contain NUL bytes.
struct FrameCase {
  const char* name;
  std::string input;
  const char* message;
};

TEST_F(StandaloneTest, MalformedFramesAreRejectedBeforeTheCoreIsTouched) {
  const std::string config = "{\"log\":{}}";
  // The message tells how far the parser got: a broken magic or length field, then a length out of
  // range, then a body that does not match. The length field is cut after 2 of its 4 bytes (14 + 2
  // = 16), 67108865 is one byte over 64 MiB, and the short configuration announces 100 bytes but
  // brings 10. A NUL is refused at any position, even though the length matches.
  const FrameCase cases[] = {
      {"empty input", "", "Invalid worker frame\n"},
      {"short magic", "QUOR-WORKER/1", "Invalid worker frame\n"},
      {"wrong magic", "QUOR-WORKER/2\n" + std::string(4, '\0') + "x", "Invalid worker frame\n"},
      {"magic in other case", "quor-worker/1\n\0\0\0\1x", "Invalid worker frame\n"},
      {"length field short", std::string("QUOR-WORKER/1\n\0\0", 16), "Invalid worker frame\n"},
      {"length zero", Frame("", 0), "Worker frame exceeds limit\n"},
      {"length above 64 MiB", Frame("{}", 67108865), "Worker frame exceeds limit\n"},
      {"length all ones", Frame("{}", 0xFFFFFFFF), "Worker frame exceeds limit\n"},
      {"configuration short", Frame(config, 100), "Incomplete or trailing worker input\n"},
      {"trailing line feed", Frame(config) + "\n", "Incomplete or trailing worker input\n"},
      {"trailing frame", Frame(config) + Frame(config), "Incomplete or trailing worker input\n"},
      {"NUL first", Frame(std::string("\0{}", 3)), "Incomplete or trailing worker input\n"},
      {"NUL inside", Frame(std::string("{\0}", 3)), "Incomplete or trailing worker input\n"},
      {"NUL last", Frame(std::string("{}\0", 3)), "Incomplete or trailing worker input\n"},
  };
  for (const FrameCase& c : cases) {
    fake::Reset();
    fake::FakeCore& core = Core();
    fake::SetStdin(c.input);
    // Ends a frame accepted by mistake, whose core would otherwise run until a signal.
    fake::RaiseSignalAt(60000, SIGINT);
    EXPECT_EQ(RunStandaloneCore(), 65) << c.name;
    EXPECT_EQ(fake::Now(), 0u) << c.name << ": the core ran";
    EXPECT_EQ(fake::StderrText(), c.message) << c.name;
    EXPECT_EQ(fake::StdoutText(), "") << c.name;
    EXPECT_THAT(core.calls, IsEmpty()) << c.name;
    EXPECT_THAT(fake::DllLoads().loads, IsEmpty()) << c.name;
    EXPECT_EQ(fake::LiveAllocationCount(), 0u) << c.name;
  }
}

TEST_F(StandaloneTest, SignalDuringRunStopsCleanlyWithZero) {
  fake::FakeCore& core = Core();
  fake::SetStdin(Frame("{\"inbounds\":[]}"));
  // Polls are 100 ms apart, so 1050 falls between two of them and the stop is due by 1150, the
  // bound checked below.
  fake::RaiseSignalAt(1050, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_EQ(fake::StderrText(), "");
  ASSERT_EQ(core.configurations.size(), 1u);
  EXPECT_EQ(core.configurations[0], "{\"inbounds\":[]}");
  EXPECT_EQ(core.calls.front(), "XrayVersion");
  EXPECT_EQ(core.calls.back(), "XrayStop");
  // The stop follows the signal within one poll interval.
  EXPECT_LE(fake::Now(), 1150u);
  // SIGTERM, then SIGINT, then SIGINT again by the handler that the runtime had reset.
  EXPECT_THAT(fake::InstalledSignals(), ElementsAre(SIGTERM, SIGINT, SIGINT));
}

// The runtime resets a handler before calling it; more signals while the core stops must not
// end the process before the stop is done.
TEST_F(StandaloneTest, FurtherSignalsDuringASlowStopChangeNothing) {
  // The second signal is tried as the same kind and as the other kind, since each has a handler of
  // its own to be reset.
  for (int second : {SIGINT, SIGTERM}) {
    fake::Reset();
    g_standalone_stop_flag = 0;
    fake::FakeCore& core = Core();
    core.stop_stall_ms = 2000;
    fake::SetStdin(Frame("{}"));
    // The stop begins at or after 100 and takes 2000 ms, so the signals at 700 and 1500 both land
    // inside it and the clock must reach at least 2100.
    fake::RaiseSignalAt(100, SIGINT);
    fake::RaiseSignalAt(700, second);
    fake::RaiseSignalAt(1500, SIGINT);
    EXPECT_EQ(RunStandaloneCore(), 0) << second;
    EXPECT_FALSE(fake::EndedBySignal()) << second;
    EXPECT_GE(fake::Now(), 2100u) << "the stop ran to its end";
    EXPECT_EQ(core.calls.back(), "XrayStop");
    EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "XrayStop"), 1);
  }
}

// Ctrl+C in the worker's console, as the client library's helper delivers it: through the
// runtime's routine to the SIGINT handler, whatever Ctrl+C flag the worker inherited from its
// parent (a parent that ignores Ctrl+C hands that down).
TEST_F(StandaloneTest, CtrlCInItsConsoleStopsTheWorkerWhateverFlagItInherited) {
  for (bool inherited_ignore : {false, true}) {
    SCOPED_TRACE(inherited_ignore ? "started ignoring Ctrl+C" : "started taking Ctrl+C");
    fake::Reset();
    g_standalone_stop_flag = 0;
    fake::FakeCore& core = Core();
    core.running_polls = 200;  // would end by itself after 20 s: exit 70
    fake::SetStdin(Frame("{}"));
    fake::SetOwnConsole(9);
    fake::SetProcessIgnoresCtrlC(inherited_ignore);
    fake::CtrlCArrivesAt(1050);
    EXPECT_EQ(RunStandaloneCore(), 0);
    EXPECT_LE(fake::Now(), 1150u);
    EXPECT_FALSE(fake::EndedByCtrlC());
    // The run has to clear an inherited ignore flag. Windows does not deliver Ctrl+C to a process
    // that ignores it, and the worker would then run on until the core ended by itself.
    EXPECT_FALSE(fake::ProcessIgnoresCtrlC());
  }
}

TEST_F(StandaloneTest, SigtermStopsLikeSigint) {
  Core();
  fake::SetStdin(Frame("{}"));
  fake::RaiseSignalAt(300, SIGTERM);
  EXPECT_EQ(RunStandaloneCore(), 0);
}

// Wiped and freed as soon as the start returned: looked at while the core still runs.
TEST_F(StandaloneTest, ConfigurationIsWipedAndFreedWhileTheCoreRuns) {
  fake::FakeCore& core = Core();
  const std::string config(4096, 'x');
  fake::SetStdin(Frame(config));
  // Shows that the callback ran. Without it, a run that ended before 250 would skip the checks
  // inside and still pass.
  bool looked = false;
  fake::At(250, [&] {
    looked = true;
    EXPECT_TRUE(core.running);
    EXPECT_EQ(fake::LiveAllocationCount(), 0u) << "still allocated while the core runs";
    bool found = false;
    for (const fake::FreedBlock& block : fake::FreedBlocks()) {
      // The buffer is recognised by its size alone, 4096 + 1 = 4097 bytes, so the configuration
      // must have a length that no other freed block is likely to share.
      if (block.size == config.size() + 1) {
        found = true;
        EXPECT_TRUE(block.zeroed);
      }
    }
    EXPECT_TRUE(found) << "the configuration buffer of N + 1 bytes was not freed yet";
  });
  fake::RaiseSignalAt(300, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_TRUE(looked);
}

TEST_F(StandaloneTest, CoreEndingByItselfIs70) {
  fake::FakeCore& core = Core();
  // The core stops reporting that it runs after a few polls, with no signal sent. The worker still
  // calls XrayStop, and the code is 70 because nobody asked for the end.
  core.running_polls = 3;
  fake::SetStdin(Frame("{}"));
  EXPECT_EQ(RunStandaloneCore(), 70);
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_EQ(core.calls.back(), "XrayStop");
}

TEST_F(StandaloneTest, StopErrorIs70AndNotPrinted) {
  fake::FakeCore& core = Core();
  // The signal alone would give 0. The failing stop turns that into 70, and its text stays out of
  // standard error.
  core.stop_error = "cannot stop";
  fake::SetStdin(Frame("{}"));
  fake::RaiseSignalAt(200, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 70);
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(StandaloneTest, StartErrorIsOneSanitisedLineOfAtMost512Bytes) {
  // Each control byte below 0x20 becomes one space, so "\r\n\t" leaves three, while 0x7f and the
  // bytes of UTF-8 text pass unchanged. The limit applies to the error text without the prefix and
  // the final line feed: 600 bytes are cut to 512, and after 511 letters the line feed is byte
  // 512, shown as a space, and "tail" is dropped.
  struct Case {
    std::string error;
    std::string shown;
  } cases[] = {
      {"bind failed", "bind failed"},
      {"line one\nline two\r\n\ttab\x1f.", "line one line two   tab ."},
      {std::string(600, 'e'), std::string(512, 'e')},
      {std::string(511, 'a') + "\n" + "tail", std::string(511, 'a') + " "},
      {"\xc3\xa9 \x7f kept", "\xc3\xa9 \x7f kept"},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::FakeCore& core = Core();
    core.start_errors = {c.error};
    fake::SetStdin(Frame("{}"));
    EXPECT_EQ(RunStandaloneCore(), 70);
    EXPECT_EQ(fake::StderrText(), "QUOR worker: core startup failed: " + c.shown + "\n");
    // The error text is a string handed out by the core, and it must be given back to the core
    // even when the start fails.
    EXPECT_EQ(core.strings_outstanding, 0);
    // Handlers are installed only after a successful start, so a failed one leaves none behind.
    EXPECT_THAT(fake::InstalledSignals(), IsEmpty());
  }
}

TEST_F(StandaloneTest, NothingStartsUntilTheSenderClosesStandardInput) {
  fake::FakeCore& core = Core();
  // The frame is complete from the beginning, yet the run has to wait: until the sender closes,
  // another byte could still arrive and make the input invalid. The look at 4000 falls in that
  // wait, and the signal at 5200 comes after the start that the close allows.
  fake::SetStdin(Frame("{}"), /*close=*/false);
  fake::At(4000, [&] { EXPECT_THAT(core.calls, IsEmpty()) << "started before input closed"; });
  fake::StdinCloseAt(5000);
  fake::RaiseSignalAt(5200, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_EQ(core.configurations.size(), 1u);
}

// On a pipe the end of input is the sender's close, however the frame arrives; a zero-length
// write is not the end.
TEST_F(StandaloneTest, ZeroLengthWritesAreNotTheEndOfInput) {
  const std::string frame = Frame("{\"a\":1}");
  // The splits follow the layout of the 25-byte frame: magic in bytes 0 to 13, length in 14 to 17,
  // configuration from 18. So 5 cuts the magic, 14 lies between magic and length, and 20 is two
  // bytes into the configuration.
  struct Case {
    const char* name;
    std::size_t split;  // where the zero-length write falls
  } cases[] = {
      {"inside the magic", 5},
      {"before the length", 14},
      {"inside the configuration", 20},
      {"after the whole frame", frame.size()},
  };
  for (const Case& c : cases) {
    fake::Reset();
    g_standalone_stop_flag = 0;
    fake::FakeCore& core = Core();
    fake::SetStdin(frame.substr(0, c.split), /*close=*/false);
    fake::StdinZeroLengthWriteAt(100);
    fake::StdinSendAt(200, frame.substr(c.split));
    // By now the whole frame has arrived, so this write falls where the worker is waiting for the
    // end of input. The look at 2900 shows that it did not count as the close at 3000.
    fake::StdinZeroLengthWriteAt(300);
    fake::At(2900, [&] { EXPECT_THAT(core.calls, IsEmpty()) << c.name << ": started early"; });
    fake::StdinCloseAt(3000);
    fake::RaiseSignalAt(3200, SIGINT);
    EXPECT_EQ(RunStandaloneCore(), 0) << c.name;
    EXPECT_EQ(fake::StderrText(), "") << c.name;
    ASSERT_EQ(core.configurations.size(), 1u) << c.name;
    EXPECT_EQ(core.configurations[0], "{\"a\":1}") << c.name;
  }
}

// Wine shows a Unix pipe's close as a read of 0 bytes and cannot peek it; such a pipe has no
// zero-length writes, so there that read is the end, and only the end.
TEST_F(StandaloneTest, WineHostPipeEndsAtItsClose) {
  const std::string frame = Frame("{}");
  fake::FakeCore& core = Core();
  fake::SetStdinIsWineHostPipe(true);
  // Ten bytes end inside the 14-byte magic, so the first read comes up short and must be
  // continued, not taken as the whole input.
  fake::SetStdin(frame.substr(0, 10), /*close=*/false);
  fake::StdinSendAt(100, frame.substr(10));
  fake::At(900, [&] { EXPECT_THAT(core.calls, IsEmpty()) << "started before the close"; });
  fake::StdinCloseAt(1000);
  fake::RaiseSignalAt(1200, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_EQ(core.configurations.size(), 1u);

  // One byte too many and one too few. Both must be refused here too, where a read of 0 bytes does
  // mark the end.
  for (const std::string& input : {frame + "x", frame.substr(0, frame.size() - 1)}) {
    fake::Reset();
    fake::FakeCore& refused = Core();
    fake::SetStdinIsWineHostPipe(true);
    fake::SetStdin(input);
    EXPECT_EQ(RunStandaloneCore(), 65);
    EXPECT_EQ(fake::StderrText(), "Incomplete or trailing worker input\n");
    EXPECT_THAT(refused.calls, IsEmpty());
  }
}

// A failed read is never the end of input: the core is not touched.
TEST_F(StandaloneTest, ReadErrorIsIncompleteInput) {
  const std::string frame = Frame("{\"a\":1}");
  // Bytes sent before the error: 3 end inside the magic, 16 are two bytes into the length, 21 are
  // three bytes into the configuration, and frame.size() is the complete frame. Even after a
  // complete frame the error is refused, because it does not prove that the sender had finished.
  struct Case {
    const char* name;
    std::size_t sent;  // bytes before the error
    uint32_t error;
    const char* message;
  } cases[] = {
      {"in the magic", 3, 5, "Invalid worker frame\n"},
      {"in the length", 16, 995, "Invalid worker frame\n"},
      {"in the configuration", 21, 6, "Incomplete or trailing worker input\n"},
      {"after the whole frame", frame.size(), 995, "Incomplete or trailing worker input\n"},
      {"after the frame, end of file", frame.size(), 38, "Incomplete or trailing worker input\n"},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::FakeCore& core = Core();
    fake::SetStdin(frame.substr(0, c.sent), /*close=*/false);
    // The error comes 100 ms before the close. Ending before 600 shows that the run gave up on the
    // error itself and did not read on to the end.
    fake::StdinFailAt(500, c.error);
    fake::StdinCloseAt(600);
    fake::RaiseSignalAt(5000, SIGINT);  // ends a run that wrongly started
    EXPECT_EQ(RunStandaloneCore(), 65) << c.name;
    EXPECT_EQ(fake::StderrText(), c.message) << c.name;
    EXPECT_THAT(core.calls, IsEmpty()) << c.name;
    EXPECT_LT(fake::Now(), 600u) << c.name << ": waited for the close";
  }
}

// A file ends where it ends: a read of 0 bytes there is its end.
TEST_F(StandaloneTest, FileInputEndsAtTheFilesEnd) {
  fake::FakeCore& core = Core();
  fake::SetStdinIsFile(true);
  fake::SetStdin(Frame("{}"));
  fake::RaiseSignalAt(100, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_EQ(core.configurations.size(), 1u);

  // The second input announces 3 bytes and holds 2, so the file ends inside the configuration.
  for (const std::string& input : {Frame("{}") + "x", Frame("{}", 3)}) {
    fake::Reset();
    fake::FakeCore& refused = Core();
    fake::SetStdinIsFile(true);
    fake::SetStdin(input);
    EXPECT_EQ(RunStandaloneCore(), 65);
    EXPECT_EQ(fake::StderrText(), "Incomplete or trailing worker input\n");
    EXPECT_THAT(refused.calls, IsEmpty());
  }
}

// Configuration bytes are read only into the buffer that is wiped; outside it only the 18
// header bytes are read.
TEST_F(StandaloneTest, ConfigurationIsReadOnlyIntoTheWipedBuffer) {
  Core();
  const std::string config = "{" + std::string(5000, ' ') + "}";
  const std::string frame = Frame(config);
  // The first part carries the 18 header bytes and 2982 of the 5002 configuration bytes. The
  // buffer therefore has to be filled by more than one read, and the later ones must go to the
  // same block.
  fake::SetStdin(frame.substr(0, 3000), /*close=*/false);
  fake::StdinSendAt(50, frame.substr(3000));
  fake::StdinCloseAt(60);
  fake::RaiseSignalAt(200, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  std::size_t outside = 0;
  std::size_t inside = 0;
  for (const fake::StdinRead& read : fake::StdinReads()) {
    // A block size of 0 marks a read into memory outside the heap, which is right for the header
    // only. The exact sums below also show that no configuration byte passed through another
    // buffer first.
    if (read.heap_block_size == 0) {
      outside += read.bytes;
    } else {
      EXPECT_EQ(read.heap_block_size, config.size() + 1);
      inside += read.bytes;
    }
  }
  EXPECT_EQ(outside, 18u);
  EXPECT_EQ(inside, config.size());
}

TEST_F(StandaloneTest, ByteArrivingWhileHeldOpenIsTrailingInput) {
  fake::FakeCore& core = Core();
  fake::SetStdin(Frame("{}"), /*close=*/false);
  // The frame has been complete for three seconds when this byte arrives. It still counts as
  // trailing input, since the sender had not closed.
  fake::StdinSendAt(3000, "x");
  fake::StdinCloseAt(6000);
  EXPECT_EQ(RunStandaloneCore(), 65);
  EXPECT_EQ(fake::StderrText(), "Incomplete or trailing worker input\n");
  EXPECT_THAT(core.calls, IsEmpty());
}

TEST_F(StandaloneTest, FrameOfTheLargestLengthIsAccepted) {
  fake::FakeCore& core = Core();
  // The limit itself is allowed; the table of malformed frames covers the side above it.
  std::string config(kMaxWorkerFrameConfig, ' ');
  config.front() = '{';
  config.back() = '}';
  fake::SetStdin(Frame(config));
  fake::RaiseSignalAt(100, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  ASSERT_EQ(core.configurations.size(), 1u);
  EXPECT_EQ(core.configurations[0].size(), kMaxWorkerFrameConfig);
}

TEST_F(StandaloneTest, NoMemoryForTheConfigurationIs70WithoutMessage) {
  fake::FakeCore& core = Core();
  fake::SetStdin(Frame("{}"));
  // The first heap allocation of a run is the configuration buffer, made once the header has given
  // its size. The failure therefore comes before any call to the core.
  fake::FailCall("HeapAlloc", 1, 8);
  EXPECT_EQ(RunStandaloneCore(), 70);
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_THAT(core.calls, IsEmpty());
}

TEST_F(StandaloneTest, MissingOrIncompatibleCore) {
  // No library at all.
  fake::SetStdin(Frame("{}"));
  EXPECT_EQ(RunStandaloneCore(), 69);
  EXPECT_EQ(fake::StderrText(), "QUOR worker: bundled library missing or incompatible\n");

  // One entry point missing.
  fake::Reset();
  // This entry point is needed only once the core runs, yet its absence is found before the start:
  // the entry points are resolved together, up front.
  fake::InstallFakeCore(fake::kDefaultCoreLibraryPath, "QuorcoreXrayIsRunning");
  fake::SetStdin(Frame("{}"));
  EXPECT_EQ(RunStandaloneCore(), 69);
  EXPECT_EQ(fake::StderrText(), "QUOR worker: bundled library missing or incompatible\n");

  // Version NULL, or without the marker: 69 and silent.
  for (auto version :
       {std::optional<std::string>(), std::optional<std::string>("Xray 1.8 vardox")}) {
    fake::Reset();
    fake::FakeCore& core = Core();
    // The lower-case "vardox" does not count as the marker, so the comparison respects case. The
    // version text has to be given back to the core although it is refused, which the outstanding
    // count below checks.
    core.version = version;
    fake::SetStdin(Frame("{}"));
    EXPECT_EQ(RunStandaloneCore(), 69);
    EXPECT_EQ(fake::StderrText(), "");
    EXPECT_EQ(core.strings_outstanding, 0);
    EXPECT_EQ(core.configurations.size(), 0u);
    EXPECT_EQ(fake::LiveAllocationCount(), 0u);
  }
}

TEST_F(StandaloneTest, AssetFolderIsPassedAsUtf8BeforeStart) {
  fake::FakeCore& core = Core();
  // The value covers both kinds of conversion: U+00E9 is one UTF-16 unit and becomes c3 a9, while
  // U+1F600 is a surrogate pair and becomes the four bytes f0 9f 98 80.
  fake::SetEnv(u"XRAY_LOCATION_ASSET", u"C:\\Geo\\\u00e9t\u00e9 \U0001F600");
  fake::SetStdin(Frame("{}"));
  fake::RaiseSignalAt(100, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_THAT(core.assets_paths, ElementsAre("C:\\Geo\\\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"));
  // The version is checked and its string released before anything else, and the asset folder has
  // to be set before the start.
  EXPECT_THAT(std::vector<std::string>(core.calls.begin(), core.calls.begin() + 4),
              ElementsAre("XrayVersion", "FreeString", "SetAssetsPath", "XrayStart"));
}

TEST_F(StandaloneTest, AssetFolderOf32767UnitsStillFits) {
  fake::FakeCore& core = Core();
  // This is the longest value accepted; one unit more is refused in the test of unusable values.
  fake::SetEnv(u"XRAY_LOCATION_ASSET", std::u16string(32767, u'a'));
  fake::SetStdin(Frame("{}"));
  fake::RaiseSignalAt(100, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  ASSERT_EQ(core.assets_paths.size(), 1u);
  EXPECT_EQ(core.assets_paths[0], std::string(32767, 'a'));
}

TEST_F(StandaloneTest, EmptyOrUnsetAssetVariableIsNotPassed) {
  // An empty variable counts as an unset one: the core starts without being given a folder.
  for (bool set : {false, true}) {
    fake::Reset();
    fake::FakeCore& core = Core();
    if (set) fake::SetEnv(u"XRAY_LOCATION_ASSET", u"");
    fake::SetStdin(Frame("{}"));
    fake::RaiseSignalAt(100, SIGINT);
    EXPECT_EQ(RunStandaloneCore(), 0);
    EXPECT_THAT(core.assets_paths, IsEmpty());
  }
}

TEST_F(StandaloneTest, UnusableAssetVariableIs70BeforeStart) {
  // An unpaired surrogate has no UTF-8 form, and 32768 units are one over the limit. Such a value
  // ends the run with 70 instead of starting the core without its asset folder.
  struct Case {
    const char* name;
    std::u16string value;
    const char* fail_call;
  } cases[] = {
      {"unpaired high surrogate", u"C:\\geo\xD800", nullptr},
      {"unpaired low surrogate", std::u16string(u"\xDC00") + u"x", nullptr},
      {"32768 units", std::u16string(32768, u'a'), nullptr},
      {"no memory for the UTF-8 text", u"C:\\geo", "HeapAlloc"},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::FakeCore& core = Core();
    fake::SetEnv(u"XRAY_LOCATION_ASSET", c.value);
    fake::SetStdin(Frame("{}"));
    if (c.fail_call != nullptr) fake::FailCall(c.fail_call, 2, 8);  // the 1st is the frame
    EXPECT_EQ(RunStandaloneCore(), 70) << c.name;
    EXPECT_EQ(fake::StderrText(), "") << c.name;
    // Only the start is ruled out, not every call: the core's version may already have been asked
    // for. The configuration is in memory by this point and must be freed on this path too.
    EXPECT_TRUE(core.configurations.empty()) << c.name;
    EXPECT_EQ(fake::LiveAllocationCount(), 0u) << c.name;
  }
}

TEST_F(StandaloneTest, SignalBeforeStartHasTheDefaultEffect) {
  Core();
  fake::SetStdin(Frame("{}"), /*close=*/false);
  // This signal comes before the close at 20, so the core has not started and no handler exists. A
  // real process would end here; the fake one notes it and goes on, so a second signal is needed
  // at 500 to end the run.
  fake::RaiseSignalAt(10, SIGINT);
  fake::StdinCloseAt(20);
  fake::RaiseSignalAt(500, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0);
  EXPECT_TRUE(fake::EndedBySignal()) << "no handler may exist before the core started";
}

}  // namespace
}  // namespace quor
