// Both launch handshakes, through the whole run: what each failing step leaves written on the
// pipe and what it closes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tunnel_test_support.h"

namespace quor::tunnel_test {
namespace {

using ::testing::IsEmpty;

// Adds a look at whether a handle is still open, which the tests use to tell who was left owning
// the handles after a refusal.
class HandshakeTest : public TunnelTest {
 protected:
  bool Open(os::Handle h) { return fake::Lookup(h) != nullptr; }
};

TEST_F(HandshakeTest, VersionOneNeedsAnElevatedTokenBeforeItLooksAtTheArgument) {
  // The token is refused both when it reads as not elevated and when it cannot be read. The
  // account is the system account in both rounds, so the account alone is not enough.
  for (bool readable : {true, false}) {
    fake::Reset();
    // Each round repeats SetUp and TearDown by hand, so that a case begins and ends like a test of
    // its own.
    SetUp();
    Client c = V1Client();
    fake::SetOwnToken({fake::LocalSystemSid(), 0, readable});
    c.argument = "not even an argument";
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(fake::CallCount("CreateFileW"), 0);
    EXPECT_EQ(c.pipe.peer.Received(), "");
    EXPECT_EQ(fake::CallCount("OpenProcessToken"), 1);  // and its handle closed: leak check
    TearDown();
  }
}

TEST_F(HandshakeTest, VersionOneMalformedArgumentOpensNoPipe) {
  Client c = V1Client();
  // The process id is right, but the hexadecimal token after the colon has lost its first digit
  // and is one short.
  c.argument = std::to_string(kClientPid) + ":" + std::string(kHex).substr(1);
  EXPECT_EQ(Run(c), 65);
  EXPECT_EQ(fake::CallCount("CreateFileW"), 0);
}

TEST_F(HandshakeTest, VersionOneFailuresBeforeTheClientIsKnownCloseThePipeWithoutAByte) {
  // Up to this point nothing proves that the other end is the client, so not even the error byte
  // is written. The pipe_opened field is also the expected state afterwards: an opened pipe must
  // be closed, and one that could not be opened has nothing to close.
  struct Case {
    const char* name;
    std::function<void(Client&)> arrange;
    bool pipe_opened;
  } cases[] = {
      {"no such pipe", [](Client&) { fake::FailCall("CreateFileW", 1, 2); }, false},
      {"server is another process",
       [](Client& c) {
         // The third value is the server's process id and the fourth its session. Each case
         // changes one of them and leaves the other right.
         fake::SetPipeIdentity(c.pipe.handle, {false, kWorkerPid, 4343, 1});
       },
       true},
      {"server query fails", [](Client&) { fake::FailCall("GetNamedPipeServerProcessId", 1, 1); },
       true},
      {"server in another session",
       [](Client& c) {
         fake::SetPipeIdentity(c.pipe.handle, {false, kWorkerPid, kClientPid, 2});
       },
       true},
      {"own session unknown", [](Client&) { fake::FailCall("ProcessIdToSessionId", 1, 5); }, true},
      {"client cannot be opened", [](Client&) { fake::FailCall("OpenProcess", 1, 5); }, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V1Client();
    k.arrange(c);
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), "");
    EXPECT_EQ(c.pipe.peer.LogicEndClosed(), k.pipe_opened);
    EXPECT_EQ(Core().calls.size(), 0u);
    TearDown();
  }
}

TEST_F(HandshakeTest, VersionOneFailuresAfterTheClientIsKnownWriteEWhileItLives) {
  // The client has been identified, so it is told of the refusal with an "E", but only while it
  // lives. For a client that has ended nothing is written, and the pipe is closed all the same.
  struct Case {
    const char* name;
    std::function<void(Client&)> arrange;
    std::string written;
  } cases[] = {
      {"client image elsewhere", [](Client& c) { c.process->image_path = u"C:\\Temp\\quor.exe"; },
       "E"},
      {"client already ended", [](Client& c) { c.Exit(); }, ""},
      {"scrub fails", [](Client&) { fake::FailCall("GetSystemWindowsDirectoryW", 1, 8); }, "E"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V1Client();
    k.arrange(c);
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), k.written);
    EXPECT_TRUE(c.pipe.peer.LogicEndClosed());
    TearDown();
  }
}

TEST_F(HandshakeTest, VersionOneTokenIsTheClientsHexAndTheEnvironmentIsScrubbed) {
  Client c = V1Client();
  // A planted value that must not survive: the scrub leaves only the two entries for the Windows
  // folder.
  fake::SetEnv(u"PATH", u"C:\\evil");
  c.pipe.peer.Send(Request(kAcceptedConfig, "g"));
  c.ExitAt(1000);
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(c.pipe.peer.Received(), "R");
  // The hexadecimal token from the argument becomes the end of the asset folder's name.
  EXPECT_EQ(Core().assets_paths,
            std::vector<std::string>{"C:\\Program Files\\QUOR\\app\\resources\\bin\\."
                                     "quor-geo-0123456789abcdef0123456789abcdef"});
  EXPECT_THAT(fake::EnvironmentEntries(),
              ::testing::UnorderedElementsAre(u"SystemRoot=C:\\Windows", u"WINDIR=C:\\Windows"));
}

TEST_F(HandshakeTest, VersionTwoNeedsTheSystemAccountBeforeItLooksAtTheArgument) {
  Client c = V2Client();
  handoff_handles_stay_open_ = true;
  for (std::string user : {fake::WineUserSid(), std::string()}) {
    fake::SetOwnToken({user, 1, true});
    std::string argument = "junk";
    // Called directly, as this test supplies its own argument in place of the client's.
    EXPECT_EQ(RunTunnelWorker(argument.c_str(), 2), 65);
    // No handle may be examined before the account is accepted.
    EXPECT_EQ(fake::CallCount("GetFileType"), 0);
  }
  EXPECT_EQ(c.pipe.peer.Received(), "");
  EXPECT_TRUE(Open(c.pipe.handle) && Open(c.process_handle) && Open(c.cancel));
}

TEST_F(HandshakeTest, VersionTwoFailuresBeforeTheHandlesAreTakenLeaveThemAlone) {
  Client c = V2Client();
  handoff_handles_stay_open_ = true;
  const std::string pipe = std::to_string(Value(c.pipe.handle));
  const std::string process = std::to_string(Value(c.process_handle));
  const std::string event = std::to_string(Value(c.cancel));
  // A valid argument is pipe, process and event in that order, as decimal handle values. Each of
  // these has one defect. Until all three are checked the numbers may name something else, so the
  // worker must not close any of them.
  const std::string arguments[] = {
      pipe + ":" + process,                  // syntax
      pipe + ":" + process + ":" + process,  // repeated value
      event + ":" + process + ":" + pipe,    // the "pipe" is no pipe
      pipe + ":4000:" + event,               // no such process handle
      pipe + ":" + process + ":4000",        // no such event handle
  };
  for (const std::string& argument : arguments) {
    EXPECT_EQ(RunTunnelWorker(argument.c_str(), 2), 65) << argument;
  }
  EXPECT_EQ(c.pipe.peer.Received(), "");
  EXPECT_TRUE(Open(c.pipe.handle) && Open(c.process_handle) && Open(c.cancel));
  // The question who is on the pipe comes only after the handles are taken; the next test covers
  // its failures.
  EXPECT_EQ(fake::CallCount("GetNamedPipeInfo"), 0);
}

TEST_F(HandshakeTest,
       VersionTwoFailuresAfterTheHandlesAreTakenCloseThemAndWriteEWhileTheClientLives) {
  // From here the worker owns the three handles and must close them on every refusal, whether or
  // not the "E" can be written.
  struct Case {
    const char* name;
    std::function<void(Client&)> arrange;
    std::string written;
  } cases[] = {
      {"a client end",
       [](Client& c) {
         // The first value says whether this is the server end of the pipe, which version two
         // requires. The second is the client's process id, changed in a later case.
         fake::SetPipeIdentity(c.pipe.handle, {false, kClientPid, 0, 1});
       },
       "E"},
      {"pipe info fails", [](Client&) { fake::FailCall("GetNamedPipeInfo", 1, 1); }, "E"},
      {"another process on the pipe",
       [](Client& c) {
         fake::SetPipeIdentity(c.pipe.handle, {true, 4343, 0, 1});
       },
       "E"},
      {"client id query fails",
       [](Client&) { fake::FailCall("GetNamedPipeClientProcessId", 1, 1); }, "E"},
      {"cancel already set", [](Client& c) { os::SignalEvent(c.cancel); }, "E"},
      {"client image elsewhere", [](Client& c) { c.process->image_path = u"C:\\Temp\\quor.exe"; },
       "E"},
      {"client already ended", [](Client& c) { c.Exit(); }, ""},
      {"scrub fails", [](Client&) { fake::FailCall("GetEnvironmentStringsW", 1, 8); }, "E"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fake::Reset();
    SetUp();
    Client c = V2Client();
    k.arrange(c);
    EXPECT_EQ(Run(c), 65);
    EXPECT_EQ(c.pipe.peer.Received(), k.written);
    EXPECT_FALSE(Open(c.pipe.handle) || Open(c.process_handle) || Open(c.cancel));
    // Refused by the handshake itself: a later refusal (a read at its deadline, a cancel seen
    // by the read) would give the same byte and code.
    EXPECT_EQ(fake::CallCount("SetHandleInformation"), 0) << "the handshake went on";
    EXPECT_EQ(fake::CallCount("PeekNamedPipe"), 0) << "the request was read";
    EXPECT_EQ(fake::Now(), 0u);
    TearDown();
  }
}

TEST_F(HandshakeTest, VersionTwoClearsInheritanceAndNamesTheRunByProcessIdAndTickCount) {
  Client c = V2Client();
  // Sets the tick count that goes into the folder name. The process id 1000 gives the leading
  // 000003e8 and the tick count the closing 1234, with zeros between. The client's exit is an
  // absolute time on the same clock, so it is counted from here.
  fake::AdvanceTo(0x1234);
  c.pipe.peer.Send(Request(kAcceptedConfig, "", "s"));
  c.ExitAt(0x1234 + 1000);
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(c.pipe.peer.Received(), "R");
  // One call for each of the pipe, the process and the event.
  EXPECT_EQ(fake::CallCount("SetHandleInformation"), 3);
  const std::u16string staging = kResources + u"\\.quor-geo-000003e8000000000000000000001234";
  EXPECT_EQ(Core().assets_paths,
            std::vector<std::string>{"C:\\Program Files\\QUOR\\app\\resources\\bin\\.quor-geo-"
                                     "000003e8000000000000000000001234"});
  EXPECT_EQ(fake::Node(staging), nullptr) << "removed at the end";
  EXPECT_FALSE(Open(c.pipe.handle) || Open(c.process_handle) || Open(c.cancel));
}

TEST_F(HandshakeTest, VersionTwoIgnoresAFailedInheritanceChange) {
  Client c = V2Client();
  // All of the calls fail, and the run still answers "R" and ends with 0: clearing inheritance is
  // an extra step, not a condition for starting.
  fake::FailAllCalls("SetHandleInformation", 5);
  c.pipe.peer.Send(Request(kAcceptedConfig));
  c.ExitAt(500);
  EXPECT_EQ(Run(c), 0);
  EXPECT_EQ(c.pipe.peer.Received(), "R");
}

}  // namespace
}  // namespace quor::tunnel_test
