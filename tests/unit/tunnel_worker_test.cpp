// The tunnel run after the handshake: the request and its limits, staging, the start with its
// retries, supervision and the watchdog, and the end sequence.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "tunnel/geo_staging.h"
#include "tunnel/session_pipe.h"
#include "tunnel_test_support.h"

namespace quor::tunnel_test {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Field;

// Start errors whose text the run treats as passing trouble. It tries up to four times and then
// answers 'W' for the first text and 'A' for the second, whereas an unknown text or one that names
// wintun.dll ends the start on the attempt that met it.
const std::string kWfpError = "FwpmTransactionCommit0 failed: FWP_E_IN_USE";
const std::string kAdapterError = "create Wintun adapter (os error 21)";

// Adds the wipe check to the shared world of TunnelTest. It relies on the fake recording the size
// of a freed block and whether the block held only zeros, so it needs no pointer to the worker's
// memory and can run after the worker has returned.
class TunnelWorkerTest : public TunnelTest {
 protected:
  // The configuration's block (L + 1 bytes) was freed, holding only zeros.
  void ExpectConfigurationsWiped(std::size_t length = kAcceptedConfig.size()) {
    // At least one block of this size must have been freed, so a run that leaked the configuration
    // or never allocated it fails too. kAcceptedConfig is 64 bytes long, which makes the block 65.
    EXPECT_THAT(fake::FreedBlocks(), Contains(AllOf(Field(&fake::FreedBlock::size, length + 1),
                                                    Field(&fake::FreedBlock::zeroed, true))));
    // The match above is content with a single wiped block. The loop makes sure that no second
    // block of the same size was freed with text still in it.
    for (const fake::FreedBlock& block : fake::FreedBlocks()) {
      if (block.size == length + 1) {
        EXPECT_TRUE(block.zeroed);
      }
    }
  }
};

// Covers the ways a supervised run can be told to end, in both handshakes. They all count as a
// clean end: exit code 0, 'R' as the only byte, and a stop as the last call to the core.
TEST_F(TunnelWorkerTest, AnAcceptedRunSaysRThenEndsCleanlyWhenTheClientGoes) {
  struct Ending {
    const char* name;
    int version;
    // Called before the run starts, because Run does not return until the run is over. It only
    // schedules what should happen at 5000 on the fake clock.
    std::function<void(Client&)> at_5000;
  } endings[] = {
      {"client exits", 1, [](Client& c) { c.ExitAt(5000); }},
      {"client writes a byte", 1, [](Client& c) { c.pipe.peer.SendAt(5000, "x"); }},
      {"client closes the pipe", 1, [](Client& c) { c.pipe.peer.CloseAt(5000); }},
      {"client exits (v2)", 2, [](Client& c) { c.ExitAt(5000); }},
      {"service cancels", 2,
       [](Client& c) {
         os::Handle cancel = c.cancel;
         fake::At(5000, [cancel] { os::SignalEvent(cancel); });
       }},
  };
  for (const Ending& e : endings) {
    SCOPED_TRACE(e.name);
    // The framework calls SetUp and TearDown once around the whole test body, so a loop has to
    // rebuild the world itself for each case. The client is made after SetUp because BuildWorld
    // clears leftovers_, which V2Client fills.
    fake::Reset();
    SetUp();
    Client c = e.version == 1 ? V1Client() : V2Client();
    c.pipe.peer.Send(Request(kAcceptedConfig));
    e.at_5000(c);
    EXPECT_EQ(Run(c), 0);
    EXPECT_EQ(c.pipe.peer.Received(), "R");
    // The lower bound shows that the run really supervised the core until the event and did not
    // end early for some other reason.
    EXPECT_GE(fake::Now(), 5000u);
    EXPECT_LE(fake::Now(), 5200u) << "noticed within a poll on each thread";
    ASSERT_FALSE(Core().calls.empty());
    EXPECT_EQ(Core().calls.back(), "XrayStop");
    // No geo data was sent, so the core is pointed at the installed folder itself and not at a
    // staging folder.
    EXPECT_EQ(Core().assets_paths,
              std::vector<std::string>{"C:\\Program Files\\QUOR\\app\\resources\\bin"});
    EXPECT_EQ(Core().configurations, std::vector<std::string>{kAcceptedConfig});
    ExpectConfigurationsWiped();
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, TheCoreSeesTheConfigurationThenItIsWipedAtOnce) {
  Client c = V1Client();
  c.pipe.peer.Send(Request(kAcceptedConfig));
  c.ExitAt(1000);
  bool wiped_while_running = false;
  // Looks at the very text the core was started with, halfway through supervision. The flag
  // becomes true only if there was a start, and any non-zero byte among the 65, terminator
  // included, clears it again. A wipe left to the end of the run would therefore fail.
  fake::At(500, [&] {
    const char* text = Core().started_with;
    wiped_while_running = text != nullptr;
    for (std::size_t i = 0; text != nullptr && i < kAcceptedConfig.size() + 1; ++i) {
      if (text[i] != 0) wiped_while_running = false;
    }
  });
  EXPECT_EQ(Run(c), 0);
  EXPECT_TRUE(wiped_while_running);
  ASSERT_EQ(fake::FreedBlocks().size(), 2u);  // the configuration and the assets path
  ExpectConfigurationsWiped();
}

TEST_F(TunnelWorkerTest, ARefusedConfigurationIsC) {
  // Both requests are well formed, so it is the configuration's content that is refused: the first
  // has no tun inbound, the second has text after its closing brace. The exit code is 65 as for a
  // broken request, and only the byte 'C' tells the client the difference.
  const std::string refused[] = {
      R"({"inbounds":[{"protocol":"socks","port":1080}]})",
      kAcceptedConfig + " x",  // something after the top-level object
  };
  for (const std::string& config : refused) {
    fake::Reset();
    SetUp();
    Client c = V1Client();
    c.pipe.peer.Send(Request(config));
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), "C");
    EXPECT_EQ(Core().calls.size(), 0u);
    // The length is passed because the block follows the configuration that was sent: the second
    // case is 66 bytes long, so its block is 67.
    ExpectConfigurationsWiped(config.size());
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, RequestsOutsideTheLimitsAreE) {
  const std::string nul_config = std::string(R"({"inbounds":[)") + '\0' + "]}";
  // In order: an empty configuration, each of the three sizes one byte over its limit (67108864
  // for the configuration, 536870912 for each geo file), a wrong magic, a NUL inside the
  // configuration, and a surplus byte after the request, without and with geo data. The NUL is
  // appended as a character because a plain literal would end there.
  const std::string cases[] = {
      "QUOR-WORKER/1\n" + Sizes(0, 0, 0),
      "QUOR-WORKER/1\n" + Sizes(67108865, 0, 0) + kAcceptedConfig,
      "QUOR-WORKER/1\n" + Sizes(1, 536870913, 0) + "{",
      "QUOR-WORKER/1\n" + Sizes(1, 0, 536870913) + "{",
      "QUOR-WORKER/2\n" + Sizes(uint32_t(kAcceptedConfig.size()), 0, 0) + kAcceptedConfig,
      Request(nul_config),
      Request(kAcceptedConfig) + "x",  // one extra byte
      Request(kAcceptedConfig, "g") + "x",
  };
  for (const std::string& request : cases) {
    fake::Reset();
    SetUp();
    Client c = V1Client();
    c.pipe.peer.Send(request);
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), "E");
    EXPECT_EQ(Core().calls.size(), 0u);
    EXPECT_EQ(fake::Node(kStaging), nullptr);
    // Each also accepts an empty list, so a request refused before anything was allocated passes.
    // Whatever was freed, of any size, must have been zeroed.
    EXPECT_THAT(fake::FreedBlocks(), Each(Field(&fake::FreedBlock::zeroed, true)));
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, TheLargestConfigurationIsRead) {
  Client c = V1Client();
  // Pads the 64-byte configuration with 67108800 spaces to exactly the limit; one byte more is
  // among the refused cases above. Trailing spaces are allowed after the top-level object, unlike
  // other text.
  std::string config = kAcceptedConfig + std::string(67108864 - kAcceptedConfig.size(), ' ');
  c.pipe.peer.Send(Request(config));
  c.ExitAt(1000);
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(c.pipe.peer.Received(), "R");
  ASSERT_EQ(Core().configurations.size(), 1u);
  EXPECT_EQ(Core().configurations[0].size(), 67108864u);
}

TEST_F(TunnelWorkerTest, TheWholeRequestMustArriveWithin55000Ms) {
  // The limit is exclusive: a last byte at 54990 is in time, one at exactly 55000 is too late. The
  // byte held back is the end of the geoip data, so the deadline strikes while staging is under
  // way.
  for (uint64_t last_byte_at : {54990u, 55000u}) {
    fake::Reset();
    SetUp();
    Client c = V1Client();
    std::string request = Request(kAcceptedConfig, "geoip bytes");
    c.pipe.peer.SendAt(1, request.substr(0, request.size() - 1));
    c.pipe.peer.SendAt(last_byte_at, request.substr(request.size() - 1));
    // Lies after the deadline, so it cannot influence the late case. It is there to end the run
    // that was accepted.
    c.ExitAt(60000);
    int code = Run(c);
    if (last_byte_at < 55000) {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(c.pipe.peer.Received(), "R");
    } else {
      EXPECT_EQ(code, 65);
      EXPECT_EQ(c.pipe.peer.Received(), "E");
      EXPECT_EQ(fake::Now(), 55000u);
      EXPECT_EQ(fake::Node(kStaging), nullptr) << "the half-staged folder is removed";
    }
    TearDown();
  }
}

// The failure has the exit code of any failed request, but the status byte is left out because the
// client is gone. The time bound shows that the death itself was noticed, long before the 55000 ms
// deadline.
TEST_F(TunnelWorkerTest, AClientThatDiesDuringTheRequestGetsNoByte) {
  Client c = V1Client();
  c.pipe.peer.Send("QUOR-WORKER/1\n");
  c.ExitAt(300);
  EXPECT_EQ(Run(c), 65);
  EXPECT_EQ(c.pipe.peer.Received(), "");
  EXPECT_LE(fake::Now(), 310u);
}

// Without this a service stop or a replacement waited out the request's deadline and the
// service's grace, and the forced end left a half-written staging folder behind.
TEST_F(TunnelWorkerTest, ACancelEndsTheRequestAndTheStagingThroughTheEndSequence) {
  const std::string request = Request(kAcceptedConfig, std::string(200000, 'g'), "site");
  // A version 2 client gives no name for the run, so the folder is named after the worker's
  // process id, 1000 or 0x3e8, followed by the tick count, which is 0 here.
  const std::u16string staging = kResources + u"\\.quor-geo-000003e8" + std::u16string(24, u'0');
  struct Case {
    const char* name;
    std::size_t sent;  // bytes of the request the client sends before it stalls
    bool folder_made;
  } cases[] = {
      {"in the magic", 5, false},
      {"in the configuration", 14 + 12 + 10, false},
      {"in the second chunk of geoip.dat", 14 + 12 + kAcceptedConfig.size() + 70000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V2Client();
    c.pipe.peer.Send(request.substr(0, k.sent));
    os::Handle cancel = c.cancel;
    bool folder_seen = false;
    // Taken one millisecond before the cancel. Without it, a folder missing at the end could also
    // mean that it was never made.
    fake::At(2999, [&] { folder_seen = fake::Node(staging) != nullptr; });
    fake::At(3000, [cancel] { os::SignalEvent(cancel); });
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), "E");
    EXPECT_GE(fake::Now(), 3000u);
    EXPECT_LE(fake::Now(), 3000u + kRequestPollMs) << "seen at the next poll, not the deadline";
    EXPECT_EQ(folder_seen, k.folder_made);
    EXPECT_EQ(fake::Node(staging), nullptr) << "the end sequence removed the folder";
    EXPECT_TRUE(Core().calls.empty());
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, StagingHoldsTheReceivedAndTheCopiedFileWhileTheCoreRuns) {
  Client c = V1Client();
  std::string geoip(200000, 'g');
  // A single different byte in the second chunk, so that chunks written twice or in the wrong
  // order do not compare equal.
  geoip[70000] = 'x';
  c.pipe.peer.Send(Request(kAcceptedConfig, geoip));
  c.ExitAt(2000);
  std::optional<std::string> staged_geoip, staged_geosite;
  uint32_t geoip_attributes = 0;
  std::u16string sddl;
  // The folder is gone by the time Run returns, so its content, attributes and descriptor have to
  // be collected while the core is still running.
  fake::At(1000, [&] {
    staged_geoip = fake::FileContent(kStaging + u"\\geoip.dat");
    staged_geosite = fake::FileContent(kStaging + u"\\geosite.dat");
    geoip_attributes = fake::FileAttributesOf(kStaging + u"\\geoip.dat");
    if (fake::FileNode* folder = fake::Node(kStaging)) sddl = folder->createdWithSddl;
  });
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(staged_geoip, geoip);
  EXPECT_EQ(staged_geosite, std::string("installed geosite"));
  EXPECT_EQ(geoip_attributes, 0x100u);  // FILE_ATTRIBUTE_TEMPORARY
  EXPECT_EQ(sddl, kStagingFolderSddl);
  // 200000 bytes make three full chunks and one of 3392 bytes. The copied geosite.dat adds no
  // WriteFile call, so the fifth is the 'R'.
  EXPECT_EQ(fake::CallCount("WriteFile"), 4 + 1) << "65536-byte chunks, then the status byte";
  EXPECT_EQ(Core().assets_paths,
            std::vector<std::string>{"C:\\Program Files\\QUOR\\app\\resources\\bin\\.quor-geo-"
                                     "0123456789abcdef0123456789abcdef"});
  EXPECT_EQ(fake::Node(kStaging), nullptr);
  EXPECT_EQ(fake::FileContent(kResources + u"\\geosite.dat"), std::string("installed geosite"));
}

// CopyFileW keeps a read-only attribute: the copy could not be deleted, the folder outlived
// the run, and a version 1 client that reused its name got 'E' on every later run.
TEST_F(TunnelWorkerTest, AReadOnlyInstalledFileIsStagedAsAReceivedOneAndRemoved) {
  fake::Node(kResources + u"\\geosite.dat")->attributes = 0x1;  // FILE_ATTRIBUTE_READONLY
  // Both runs share one world and one staging name on purpose: a folder left by the first would
  // make the second answer 'E'. The clock is not reset either, which is why the times below are
  // relative to Now().
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    ClearStopRequestForTesting();  // the first run's watchdog set it
    Client c = V1Client();
    c.pipe.peer.Send(Request(kAcceptedConfig, "g"));
    c.ExitAt(fake::Now() + 1000);
    uint32_t attributes = 0;
    fake::At(fake::Now() + 500,
             [&] { attributes = fake::FileAttributesOf(kStaging + u"\\geosite.dat"); });
    EXPECT_EQ(Run(c), 0);
    EXPECT_EQ(c.pipe.peer.Received(), "R");
    EXPECT_EQ(attributes, 0x100u) << "temporary, not read-only";
    EXPECT_EQ(fake::Node(kStaging), nullptr);
  }
  EXPECT_EQ(fake::FileAttributesOf(kResources + u"\\geosite.dat"), 0x1u) << "installed untouched";
}

TEST_F(TunnelWorkerTest, ACopyWhoseAttributesCannotBeSetFailsTheStagingAndIsStillRemoved) {
  fake::Node(kResources + u"\\geosite.dat")->attributes = 0x1;
  // Only the first call fails, the one made while staging. The removal can then still clear the
  // read-only attribute, without which the copy could not be deleted.
  fake::FailCall("SetFileAttributesW", 1, 5);
  Client c = V1Client();
  c.pipe.peer.Send(Request(kAcceptedConfig, "g"));
  c.ExitAt(60000);  // ends a run that went on by mistake
  EXPECT_EQ(Run(c), 65);
  EXPECT_EQ(fake::Now(), 0u);
  EXPECT_EQ(c.pipe.peer.Received(), "E");
  EXPECT_TRUE(Core().calls.empty());
  EXPECT_EQ(fake::Node(kStaging), nullptr) << "the read-only copy was cleared and deleted";
}

TEST_F(TunnelWorkerTest, NoGeoDataCreatesNoFolder) {
  Client c = V1Client();
  c.pipe.peer.Send(Request(kAcceptedConfig));
  c.ExitAt(1000);
  EXPECT_EQ(Run(c), 0);
  // With nothing to stage, the run skips the whole staging step, down to the security descriptor
  // for the folder.
  EXPECT_EQ(fake::CallCount("CreateDirectoryW"), 0);
  EXPECT_EQ(fake::CallCount("ConvertStringSecurityDescriptorToSecurityDescriptorW"), 0);
}

// The run removes only a folder that it made itself. A name already in use fails the request, and
// the zero delete counts show that the clean-up did not touch what was there.
TEST_F(TunnelWorkerTest, AnExistingStagingNameIsEAndLeftUntouched) {
  Client c = V1Client();
  fake::AddFolder(kStaging);
  fake::SetFileContent(kStaging + u"\\geoip.dat", "planted");
  c.pipe.peer.Send(Request(kAcceptedConfig, "g", "s"));
  EXPECT_EQ(Run(c), 65);
  EXPECT_EQ(c.pipe.peer.Received(), "E");
  EXPECT_EQ(fake::FileContent(kStaging + u"\\geoip.dat"), std::string("planted"));
  EXPECT_EQ(fake::CallCount("DeleteFileW"), 0);
  EXPECT_EQ(fake::CallCount("RemoveDirectoryW"), 0);
}

TEST_F(TunnelWorkerTest, AFailureWhileStagingRemovesWhatWasStaged) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"descriptor",
       [] { fake::FailCall("ConvertStringSecurityDescriptorToSecurityDescriptorW", 1, 8); }},
      {"file write", [] { fake::FailCall("WriteFile", 2, 112); }},
      {"second file create", [] { fake::FailCall("CreateFileW", 2, 5); }},
      {"copy of the installed file", [] { fake::RemoveNode(kResources + u"\\geosite.dat"); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V1Client();
    // Has to follow SetUp, since a reset drops an armed fault and BuildWorld would put the removed
    // file back.
    k.arrange();
    const bool copy_case = std::strcmp(k.name, "copy of the installed file") == 0;
    // 70000 bytes need two chunks, so the failing second WriteFile comes after part of geoip.dat
    // is on disk. An empty geosite makes the worker copy the installed file, which that case has
    // removed; the other cases send both files.
    c.pipe.peer.Send(Request(kAcceptedConfig, std::string(70000, 'g'), copy_case ? "" : "ss"));
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), "E");
    EXPECT_EQ(fake::Node(kStaging), nullptr);
    EXPECT_EQ(fake::FilesOpenForWriting(), 0);
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, FilterConflictsAreRetriedFourTimesWithTheDelaysBetween) {
  Client c = V1Client();
  Core().start_errors = {kWfpError, kWfpError, kWfpError, kWfpError};
  c.pipe.peer.Send(Request(kAcceptedConfig));
  EXPECT_EQ(Run(c), 70);
  EXPECT_EQ(c.pipe.peer.Received(), "W");
  // The waits between the attempts are 750, 1500 and 2250 ms. The client stays alive throughout,
  // so the run ends only because the attempts are used up.
  EXPECT_THAT(Core().start_times, ElementsAre(0, 750, 2250, 4500));
  int stops = 0;
  for (const std::string& call : Core().calls) stops += call == "XrayStop";
  EXPECT_EQ(stops, 3) << "no stop after the fourth attempt";
  ExpectConfigurationsWiped();
}

TEST_F(TunnelWorkerTest, StartOutcomes) {
  struct Case {
    const char* name;
    // One entry for each attempt, in order; nullopt lets that attempt succeed.
    std::vector<std::optional<std::string>> errors;
    std::optional<std::string> stop_error;
    std::string written;
    int exit_code;
    std::size_t attempts;
    std::string stderr_text;  // the deciding attempt's text, for the service's trail
  } cases[] = {
      {"wintun missing",
       {"loading wintun.dll: not found"},
       std::nullopt,
       "L",
       70,
       1,
       "QUOR worker: core startup failed: loading wintun.dll: not found\n"},
      {"unknown error",
       {"bad\nconfig"},
       std::nullopt,
       "E",
       70,
       1,
       "QUOR worker: core startup failed: bad config\n"},
      {"adapter every time",
       {kAdapterError, kAdapterError, kAdapterError, kAdapterError},
       std::nullopt,
       "A",
       70,
       4,
       std::string("QUOR worker: core startup failed: ") + kAdapterError + "\n"},
      {"adapter then start", {kAdapterError, std::nullopt}, std::nullopt, "R", 0, 2, ""},
      {"adapter then wintun",
       {kAdapterError, "wintun.dll"},
       std::nullopt,
       "L",
       70,
       2,
       "QUOR worker: core startup failed: wintun.dll\n"},
      {"stop error between attempts",
       {kWfpError, kWfpError},
       "stop failed",
       "W",
       70,
       1,
       std::string("QUOR worker: core startup failed: ") + kWfpError + "\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V1Client();
    Core().start_errors = k.errors;
    Core().stop_error = k.stop_error;
    c.pipe.peer.Send(Request(kAcceptedConfig));
    // Needed only by the case that starts, which would otherwise be supervised for ever. Four
    // failed attempts are over by 4500.
    c.ExitAt(10000);
    EXPECT_EQ(Run(c), k.exit_code);
    EXPECT_EQ(c.pipe.peer.Received(), k.written);
    EXPECT_EQ(Core().start_times.size(), k.attempts);
    EXPECT_EQ(fake::StderrText(), k.stderr_text);
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, AClientByteDuringTheRetryWaitEndsTheStartWithE) {
  Client c = V1Client();
  Core().start_errors = {kWfpError, kWfpError, kWfpError, kWfpError};
  c.pipe.peer.Send(Request(kAcceptedConfig));
  // Falls into the second wait, which runs from 750 to 2250, so the third attempt is never made.
  // The client is still there to be answered, but with 'E' and not 'W', because its byte and not
  // the filter conflict ended the start.
  c.pipe.peer.SendAt(1000, "x");
  EXPECT_EQ(Run(c), 70);
  EXPECT_EQ(c.pipe.peer.Received(), "E");
  EXPECT_THAT(Core().start_times, ElementsAre(0, 750)) << "checked before the second attempt?";
}

TEST_F(TunnelWorkerTest, AClientDeadAtTheEndOfAFailedRunGetsNoByte) {
  Client c = V1Client();
  Core().start_errors = {kWfpError, kWfpError, kWfpError, kWfpError};
  c.pipe.peer.Send(Request(kAcceptedConfig));
  // The same moment as in the test above, but here the client is gone, so the run ends without a
  // status byte.
  c.ExitAt(1000);
  EXPECT_EQ(Run(c), 70);
  EXPECT_EQ(c.pipe.peer.Received(), "");
  EXPECT_EQ(Core().start_times.size(), 2u);
}

TEST_F(TunnelWorkerTest, AnRThatCannotBeWrittenStopsTheCoreAtOnce) {
  Client c = V1Client();
  c.pipe.peer.Send(Request(kAcceptedConfig));
  // No geo data is staged, so the first WriteFile of the run is the one that sends 'R'.
  fake::FailCall("WriteFile", 1, 232);
  // Ends a run that supervised the core anyway, which would otherwise never end.
  c.ExitAt(60000);
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(c.pipe.peer.Received(), "");
  EXPECT_THAT(Core().calls, ::testing::Not(Contains("XrayIsRunning"))) << "supervised";
  EXPECT_EQ(Core().calls.back(), "XrayStop");
  EXPECT_EQ(fake::Now(), 0u);
}

TEST_F(TunnelWorkerTest, TheCoreEndingByItselfEndsTheRun) {
  for (bool stop_fails : {false, true}) {
    fake::Reset();
    SetUp();
    Client c = V1Client();
    // The core reports that it is running for 30 polls. At 100 ms each that gives the end at 3000;
    // the client never leaves. A failing stop changes only the exit code, as 'R' has long been
    // sent.
    Core().running_polls = 30;
    if (stop_fails) Core().stop_error = "stop failed";
    c.pipe.peer.Send(Request(kAcceptedConfig));
    EXPECT_EQ(Run(c), stop_fails ? 70 : 0);
    EXPECT_EQ(c.pipe.peer.Received(), "R");
    EXPECT_EQ(fake::Now(), 3000u);
    TearDown();
  }
}

TEST_F(TunnelWorkerTest, AStopThatIsNotHonouredEndsTheProcessWith70) {
  Client c = V1Client();
  // Far longer than the watchdog's grace, so the main thread is still inside the stop when the
  // process is ended. RunToEnd turns that forced end into an exit code.
  Core().stop_stall_ms = 60000;
  c.pipe.peer.Send(Request(kAcceptedConfig, "g"));
  c.ExitAt(1000);
  EXPECT_EQ(RunToEnd(c), 70);
  EXPECT_EQ(fake::TerminatedWith(), 70u);
  // Seen at the first poll at or after 1000, then 12000 ms of grace.
  EXPECT_EQ(fake::Now(), 1000u + 12000u);
  EXPECT_NE(fake::Node(kStaging), nullptr) << "no end sequence ran";
}

TEST_F(TunnelWorkerTest, ASlowStopWithinTheGraceIsHonoured) {
  Client c = V1Client();
  // The stop returns at about 12000, some 1000 ms before the grace runs out, so the usual end
  // sequence decides the exit code.
  Core().stop_stall_ms = 11000;
  c.pipe.peer.Send(Request(kAcceptedConfig));
  c.ExitAt(1000);
  EXPECT_EQ(RunToEnd(c), 0);
  EXPECT_FALSE(fake::TerminatedWith().has_value());
}

TEST_F(TunnelWorkerTest, FailuresAfterTheRequestAndTheirExitCodes) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string written;
    int exit_code;
  } cases[] = {
      {"no memory for the configuration", [] { fake::FailCall("HeapAlloc", 1, 8); }, "E", 65},
      {"no stop event", [] { fake::FailCall("CreateEventW", 4, 8); }, "E", 69},
      {"no watchdog", [] { fake::FailCall("CreateThread", 1, 8); }, "E", 69},
      {"no core library", [] { fake::FailCall("LoadLibraryExW", 1, 126); }, "E", 69},
      {"incompatible core", [this] { Core().version = "Xray 1.0"; }, "E", 69},
      {"core without a version", [this] { Core().version = std::nullopt; }, "E", 69},
      {"no memory for the assets path", [] { fake::FailCall("HeapAlloc", 2, 8); }, "E", 69},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V1Client();
    // SetUp installs a new fake core, so a version set before it would be lost.
    k.arrange();
    c.pipe.peer.Send(Request(kAcceptedConfig));
    EXPECT_EQ(Run(c), k.exit_code);
    EXPECT_EQ(c.pipe.peer.Received(), k.written);
    EXPECT_THAT(Core().calls, ::testing::Not(Contains("XrayStart")));
    // When the configuration's own allocation fails there is no such block to find, and the check
    // insists on at least one.
    if (!fake::FreedBlocks().empty()) ExpectConfigurationsWiped();
    TearDown();
  }
}

}  // namespace
}  // namespace quor::tunnel_test
