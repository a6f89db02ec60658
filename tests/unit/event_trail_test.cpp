/*
 * Checks the trail, the service's own log of events in the product's data folder, on a fake
 * system. The first fixture drives the trail directly: opening, recording, rotation at the size
 * limit, refusal of folders and files with the wrong owner or rights, and recovery after failures.
 * The second runs the whole service with scripted clients and workers and reads the events back
 * from the file. A third floods that service with denied clients to see that its own lines
 * survive. Most checks go through one parser of the file, which also fails a test on a torn or
 * unreadable line.
 */
#include "service/event_trail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "os/event_files.h"
#include "os/object_wait.h"
#include "service/service_host.h"
#include "service/worker_broker.h"
#include "support/fake_identity.h"
#include "support/fake_netsh.h"
#include "support/fake_pipe_server.h"
#include "support/fake_security.h"
#include "support/fake_service.h"
#include "support/fake_staged_files.h"
#include "support/fake_system_info.h"
#include "support/fake_test.h"
#include "support/fault_sweep.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;

const std::u16string kData = std::u16string(fake::kProductFolder) + u"\\data";
const std::u16string kEvents = kData + u"\\events.log";
const std::u16string kOlder = kData + u"\\events.1.log";
const char kUserSid[] = "S-1-5-21-1-2-3-1001";

// What the data folder's SDDL gives it (and, by inheritance, the files in it).
std::string PrivateDacl() {
  return fake::Acl({fake::Allow(fake::kLocalSystem, fake::kFullControl, 0x3),
                    fake::Allow(fake::kAdministrators, fake::kFullControl, 0x3)});
}

// For tests that need files in the folder before the trail is opened; the others let the trail
// make the folder itself.
void AddPrivateDataFolder() {
  fake::AddFolder(kData).dacl = PrivateDacl();
}

// A missing file gives no events instead of a failure, so a test can ask for the older file before
// there is one.
std::vector<ParsedEvent> Events(const std::u16string& file = kEvents) {
  std::vector<ParsedEvent> events;
  std::string text = fake::FileContent(file).value_or("");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    EXPECT_NE(end, std::string::npos) << "a torn last line";
    // The check above does not stop the test, so the loop must end here: with no line feed, `end +
    // 1` would wrap round to 0 and the scan would start over without end.
    if (end == std::string::npos) break;
    ParsedEvent event;
    EXPECT_TRUE(ParseEventLine(text.substr(at, end + 1 - at), &event)) << text.substr(at, end - at);
    // Added even when the parse failed, so the number of events stays the number of lines.
    events.push_back(event);
    at = end + 1;
  }
  return events;
}

std::vector<std::string> Names(const std::vector<ParsedEvent>& events) {
  std::vector<std::string> names;
  for (const ParsedEvent& e : events) names.push_back(e.event);
  return names;
}

// The result points into `events`, so the caller keeps that list in a variable for as long as it
// uses the event.
const ParsedEvent* First(const std::vector<ParsedEvent>& events, const std::string& name) {
  for (const ParsedEvent& e : events) {
    if (e.event == name) return &e;
  }
  return nullptr;
}

// Drives the trail without a service around it: the tests open and close it themselves.
class EventTrailTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
  }
  // Closes the trail while the fake system is still there; a test that has closed it already comes
  // through here a second time.
  void TearDown() override {
    CloseEventTrail();
    FakeOsTest::TearDown();
  }
  static void Record(const std::string& what) { RecordEvent(EventLine("note").Text("what", what)); }
};

TEST_F(EventTrailTest, TheDataFolderIsCreatedPrivateAndEachLineIsOneAppend) {
  OpenEventTrail();
  ASSERT_TRUE(fake::Exists(kData));
  EXPECT_EQ(fake::Node(kData)->createdWithSddl, kDataFolderSddl);
  // Counted after the open, so that the difference below belongs to the two records alone.
  int writes = fake::CallCount("WriteFile");
  fake::SetUtcTime({2026, 1, 2, 3, 4, 5, 0});
  Record("one");
  fake::SetUtcTime({2026, 1, 2, 3, 4, 6, 234});
  Record("two words");
  EXPECT_EQ(fake::CallCount("WriteFile") - writes, 2) << "one write per line";
  // The whole file is compared, which pins the order too: time, name, the sequence number, then
  // the event's own fields, quoted where there is a space.
  EXPECT_EQ(*fake::FileContent(kEvents),
            "2026-01-02T03:04:05.000Z note seq=1 what=one\n"
            "2026-01-02T03:04:06.234Z note seq=2 what=\"two words\"\n");
  CloseEventTrail();
  Record("after the end");
  EXPECT_EQ(Events().size(), 2u) << "nothing is recorded once the trail is closed";

  // A later run appends to what is there, counting afresh.
  OpenEventTrail();
  Record("three");
  ASSERT_EQ(Events().size(), 3u);
  EXPECT_EQ(*Events()[2].Find("seq"), "1");
}

TEST_F(EventTrailTest, AtOneMiBTheFileBecomesTheOlderOneAndTheTrailStaysUnderTwoMiB) {
  OpenEventTrail();
  const std::string big(3000, 'x');
  // Measured on the first line. Later ones are up to four bytes longer by their extra digits,
  // which does not change how many fit: 1048576 / 3043 and 1048576 / 3047 both give 344.
  std::size_t line_size = 0;
  for (int i = 0; i < 1000; ++i) {
    // The number stands in front of the filler so that std::stoi can read it back: it stops at the
    // first 'x'.
    Record(std::to_string(i) + big);
    if (i == 0) line_size = fake::FileContent(kEvents)->size();
    ASSERT_LE(fake::FileContent(kEvents)->size(), kEventsFileLimit);
    if (fake::FileContent(kOlder)) {
      ASSERT_LE(fake::FileContent(kOlder)->size(), kEventsFileLimit);
    }
  }
  // Every line is in one of the two files until it is pushed out of the older one.
  std::vector<ParsedEvent> older = Events(kOlder);
  // With 344 lines to a file, the 1000 events rotate twice: the older file ends up with 344 to 687
  // and the current one with 688 to 999.
  std::vector<ParsedEvent> newer = Events(kEvents);
  ASSERT_FALSE(older.empty());
  std::size_t per_file = kEventsFileLimit / line_size;
  EXPECT_EQ(older.size(), per_file) << "rotated at the bound, not before";
  int next = std::stoi(older.back().Find("what")->c_str());
  EXPECT_EQ(std::stoi(newer.front().Find("what")->c_str()), next + 1)
      << "nothing lost at a rotation";
  EXPECT_EQ(std::stoi(newer.back().Find("what")->c_str()), 999);
}

TEST_F(EventTrailTest, AFolderOrFileThatIsNotTrustedIsNeverWritten) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    // For a link or a junction this is the file at its target, since writing through the link
    // would change that one.
    std::u16string watched;  // a file that must stay as it was
  } cases[] = {
      {"data writable by Users",
       [] { fake::AddFolder(kData).dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)}); },
       kEvents},
      {"data owned by a user",
       [] {
         // The rights are as they should be here, so the owner is the one thing that can make the
         // trail refuse.
         AddPrivateDataFolder();
         fake::Node(kData)->owner = fake::Sid(kUserSid);
       },
       kEvents},
      {"data readable by Users, as a folder made by hand inherits",
       [] { fake::AddFolder(kData).dacl = fake::TrustedDacl(); }, kEvents},
      {"data listable by Everyone",
       [] {
         // Nobody else can write here. Being able to list the folder is already enough to refuse
         // it, because the trail is meant to be private and not just protected from changes.
         fake::AddFolder(kData).dacl =
             fake::Acl({fake::Allow(fake::kLocalSystem, fake::kFullControl),
                        fake::Allow(fake::kEveryone, 0x1)});
       },
       kEvents},
      {"events.log readable by Everyone",
       [] {
         // The folder itself is in order, so the refusal has to come from the judgement of the
         // file.
         AddPrivateDataFolder();
         fake::SetFileContent(kEvents, "kept");
         fake::Node(kEvents)->dacl =
             fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                        fake::Allow(fake::kEveryone, 0x1200a9)});
       },
       kEvents},
      {"events.log readable through GENERIC_READ",
       [] {
         AddPrivateDataFolder();
         fake::SetFileContent(kEvents, "kept");
         // The generic right is stored as it is, not mapped to the file rights it stands for, so a
         // check of the specific read bits alone would miss it.
         fake::Node(kEvents)->dacl =
             fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                        fake::Allow(kUserSid, 0x80000000)});
       },
       kEvents},
      {"data a junction",
       [] {
         fake::AddFolder(u"C:\\Users\\u\\trap");
         fake::AddJunction(kData, u"C:\\Users\\u\\trap");
       },
       u"C:\\Users\\u\\trap\\events.log"},
      {"events.log a symbolic link",
       [] {
         AddPrivateDataFolder();
         fake::SetFileContent(u"C:\\Users\\u\\target.txt", "kept");
         fake::AddSymlink(kEvents, u"C:\\Users\\u\\target.txt", false);
       },
       u"C:\\Users\\u\\target.txt"},
      {"events.log writable by Everyone",
       [] {
         AddPrivateDataFolder();
         fake::SetFileContent(kEvents, "kept");
         fake::Node(kEvents)->dacl = fake::Acl({fake::Allow(fake::kEveryone, 0x1301ff)});
       },
       kEvents},
      {"the product folder not trusted",
       [] {
         // The data folder does not exist yet. It must not be made or used under a parent that
         // Users can change.
         fake::Node(fake::kProductFolder)->dacl =
             fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
       },
       kEvents},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a new system for each case, or the damage of the case before would decide this
    // one.
    fake::Reset();
    fake::AddInstalledLayout();
    c.spoil();
    // Optional, so that a file which was not there must still be missing afterwards, which differs
    // from being empty.
    std::optional<std::string> before = fake::FileContent(c.watched);
    int writes = fake::CallCount("WriteFile");
    OpenEventTrail();
    Record("one");
    Record("two");
    // Counts the calls as well as comparing the content: even a write that left the content equal
    // would fail.
    EXPECT_EQ(fake::CallCount("WriteFile"), writes);
    EXPECT_EQ(fake::FileContent(c.watched), before);
    EXPECT_EQ(fake::FilesOpenForWriting(), 0);
    CloseEventTrail();
  }
  // Once it is mended the next event is written: every event tries again.
  fake::Reset();
  fake::AddInstalledLayout();
  fake::AddFolder(kData).dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
  OpenEventTrail();
  // Takes sequence number 1 although it cannot be written. The gap and the dropped count in the
  // next line are what show the loss.
  Record("lost");
  fake::Node(kData)->dacl = PrivateDacl();
  // The trail is not opened again in between: recording this event is what finds the folder
  // mended.
  Record("kept");
  EXPECT_THAT(Names(Events()), ::testing::ElementsAre("note"));
  EXPECT_EQ(*Events()[0].Find("what"), "kept");
  EXPECT_EQ(*Events()[0].Find("seq"), "2");
  EXPECT_EQ(*Events()[0].Find("dropped"), "1") << "the lost one is counted";
}

TEST_F(EventTrailTest, AFailedWriteLosesThatEventAndTheNextOneTriesAgain) {
  OpenEventTrail();
  Record("one");
  // Fails the next write and no more, so "three" goes through without anything being done to the
  // trail.
  fake::FailCall("WriteFile", 1, 112);  // ERROR_DISK_FULL
  Record("two");
  Record("three");
  std::vector<ParsedEvent> events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(*events[0].Find("what"), "one");
  EXPECT_EQ(*events[1].Find("what"), "three");
  // The caller's last error is its own.
  os::SetLastError(1234);
  // Arranged after the last error is set, so the 112 of the failed write is what would replace the
  // 1234 if it were not put back.
  fake::FailCall("WriteFile", 1, 112);
  Record("four");
  EXPECT_EQ(os::LastError(), 1234u);
}

TEST_F(EventTrailTest, FaultSweepOfTheWriterLeavesOnlyWholeLinesWithinTheBound) {
  // Close to the bound, so that the sweep also fails every step of a rotation.
  struct Outcome {
    std::vector<std::string> kept;
  };
  // The first function is the scenario, run again for each fault; the second judges what it left.
  // A null fault marks the run in which nothing failed.
  std::size_t swept = fake::SweepFaults<Outcome>(
      [] {
        // Built anew for every run, since the run before has already rotated these files.
        fake::AddInstalledLayout();
        AddPrivateDataFolder();
        std::string full;
        while (full.size() + 40 < kEventsFileLimit) full += "2026-01-01T00:00:00.000Z old n=1\n";
        // The 33-byte lines stop at 1048542 bytes, 34 short of the limit. The first event takes 45
        // bytes, so it cannot fit and has to rotate.
        fake::SetFileContent(kEvents, full);
        fake::Node(kEvents)->dacl = PrivateDacl();
        OpenEventTrail();
        for (const char* what : {"one", "two", "three"}) {
          RecordEvent(EventLine("note").Text("what", what));
        }
        CloseEventTrail();
        Outcome o;
        // The older file is read first, so the events come out in the order they were recorded.
        for (const std::u16string& file : {kOlder, kEvents}) {
          for (const ParsedEvent& e : Events(file)) {
            if (e.event == "note") o.kept.push_back(e.Find("what")->c_str());
          }
        }
        return o;
      },
      [](const Outcome& o, const fake::Fault* fault) {
        // The file may be missing after a fault between the rename and the making of the new file;
        // that counts as empty.
        EXPECT_LE(fake::FileContent(kEvents).value_or("").size(), kEventsFileLimit);
        if (fault == nullptr) {
          EXPECT_THAT(o.kept, ::testing::ElementsAre("one", "two", "three"));
          // The lines that filled the file were moved, not thrown away.
          EXPECT_EQ(fake::FileContent(kOlder)->substr(0, 25), "2026-01-01T00:00:00.000Z ");
        } else {
          EXPECT_GE(o.kept.size(), 2u) << "one failure loses at most one event";
        }
      });
  // Guards against a sweep that met hardly any calls and so proved nothing.
  EXPECT_GT(swept, 10u);
}

TEST_F(EventTrailTest, ARotationAReaderBlocksGrowsTheFileToTheCapSaysSoAndCountsWhatItDrops) {
  AddPrivateDataFolder();
  // Content from an earlier run. Its being unchanged later shows that the blocked rotation neither
  // replaced nor extended it.
  fake::SetFileContent(kOlder, "2026-01-01T00:00:00.000Z older seq=1\n");
  fake::Node(kOlder)->dacl = PrivateDacl();
  const std::string older = *fake::FileContent(kOlder);
  OpenEventTrail();
  // A reader that does not share delete: the rename fails with 32.
  os::Handle reader = fake::HoldWithoutSharingDelete(kEvents);
  ASSERT_TRUE(os::IsValid(reader));
  const std::string big(2000, 'x');
  int renames = fake::CallCount("MoveFileExW");
  int recorded = 0;
  // Stops with at most 4096 bytes left under the cap. A line here takes about 2044, so no event in
  // this loop is lost.
  while (fake::FileContent(kEvents)->size() + 4096 < kEventsFileHardCap) {
    Record(big);
    ++recorded;
  }
  // Two more lines fit at most, so at least 18 of these 20 are dropped; the check further down
  // asks for 10.
  for (int i = 0; i < 20; ++i) Record(big);  // past the cap: dropped
  recorded += 20;
  EXPECT_LE(fake::FileContent(kEvents)->size(), kEventsFileHardCap);
  EXPECT_GT(fake::FileContent(kEvents)->size(), kEventsFileLimit) << "it went on past 1 MiB";
  EXPECT_EQ(*fake::FileContent(kOlder), older) << "the older file is never written";
  std::vector<ParsedEvent> events = Events();
  int failures = 0;
  // The notice is an event in the same file, so it is counted among the records there.
  for (const ParsedEvent& e : events) failures += e.event == "trail-rotation-failed";
  EXPECT_EQ(failures, 1) << "said once";
  const ParsedEvent* failed = First(events, "trail-rotation-failed");
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(*failed->Find("error"), "32");
  // A lower bound for the events that met the full file. The line length is taken a little short,
  // 2040 bytes, which makes 514 lines fit under the limit and leaves fewer to be counted as past
  // it.
  int past_limit = recorded - static_cast<int>(kEventsFileLimit / (big.size() + 40));
  EXPECT_GE(fake::CallCount("MoveFileExW") - renames, past_limit) << "tried again at each event";

  // The reader goes: the next event rotates and says how many were lost.
  os::CloseHandle(reader);
  Record("after");
  events = Events();
  // The blocked file has been renamed, so the current one starts again with this event alone.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(*events[0].Find("what"), "after");
  uint64_t seq = std::stoull(*events[0].Find("seq"));
  uint64_t dropped = std::stoull(*events[0].Find("dropped"));
  EXPECT_GE(dropped, 10u);
  std::vector<ParsedEvent> rotated = Events(kOlder);
  // For example, if the last line written had number 900 and 18 were dropped, this event is 900 +
  // 18 + 1 = 919.
  EXPECT_EQ(std::stoull(*rotated.back().Find("seq")) + dropped + 1, seq)
      << "the count is the gap in seq";
  // The renamed file had grown past the usual limit, so the older file is held to the cap here.
  EXPECT_LE(fake::FileContent(kOlder)->size(), kEventsFileHardCap);
}

TEST_F(EventTrailTest, EveryOpenJudgesTheFoldersAndTheFileAfresh) {
  // A failed write closes the file; what changed before the next event decides it.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  } cases[] = {
      {"the product folder made writable by Users while data exists",
       [] {
         fake::Node(fake::kProductFolder)->dacl =
             fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
       }},
      {"data made readable by Users", [] { fake::Node(kData)->dacl = fake::TrustedDacl(); }},
      {"events.log made readable by Everyone",
       [] {
         fake::Node(kEvents)->dacl =
             fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                        fake::Allow(fake::kEveryone, 0x1200a9)});
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Begins each case with an untouched installation, whose folders the trail then makes itself.
    fake::Reset();
    fake::AddInstalledLayout();
    OpenEventTrail();
    Record("one");
    // The failure is what forces the file to be opened again. While it stays open, a change of
    // rights would not be met by the next event.
    fake::FailCall("WriteFile", 1, 112);
    Record("lost");
    c.spoil();
    Record("not written");
    // "one" is still there, which also shows that a refused file is left as it is and not emptied
    // or replaced.
    EXPECT_EQ(Events().size(), 1u);
    EXPECT_EQ(fake::FilesOpenForWriting(), 0);
    CloseEventTrail();
  }
}

// The trail as the running service keeps it.
class ServiceTrailTest : public fake::FakeOsTest {
 protected:
  // Also called by hand after fake::Reset in the tests that run several cases, since the reset
  // takes the layout and the client away.
  void SetUp() override {
    FakeOsTest::SetUp();
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::AddInstalledLayout();
    client_ = fake::AddProcessById(fake::kClientImage, kClientPid);
  }
  void TearDown() override {
    os::CloseHandle(ServiceStopEvent());
    ResetServiceHostForTesting();
    FakeOsTest::TearDown();
  }
  // Clients, workers and failures have to be arranged before this call, which returns when the
  // service has ended.
  static void RunServiceUntil(uint64_t stop_at) {
    fake::At(stop_at, [] { fake::ServiceHandler()(kServiceControlStop); });
    EXPECT_EQ(RunServiceHost(), 0);
  }
  // Every worker writes `text` on its standard error and then exits with `exit_code`.
  static void WorkersSay(std::string text, uint32_t exit_code, uint64_t after_ms = 50) {
    // The script is built at each launch, so every worker of a run says the same. The pause is
    // what later shows as the worker's running time.
    fake::SetChildBehaviour([=](const fake::ChildLaunch&) {
      return fake::ChildScript{fake::Pause(after_ms), fake::Write(text), fake::Exit(exit_code)};
    });
  }
  std::shared_ptr<fake::Process> client_;
};

TEST_F(ServiceTrailTest, AWorkersLifeAndWhatItWroteOnItsStandardError) {
  WorkersSay("QUOR worker: core startup failed: unknown config id: \"nosuch\"\r\n", 70);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  std::vector<ParsedEvent> events = Events();
  // The full list in order: the client is judged before its worker starts, and the worker's end is
  // recorded before the stop.
  EXPECT_THAT(Names(events), ::testing::ElementsAre("service-start", "client", "worker-start",
                                                    "worker-end", "service-stop"));
  EXPECT_EQ(*events[0].Find("version"), QUOR_PROJECT_VERSION);
  EXPECT_EQ(*events[1].Find("pid"), std::to_string(kClientPid));
  EXPECT_EQ(*events[1].Find("session"), "1");
  EXPECT_EQ(*events[1].Find("image"), "C:\\Program Files\\QUOR\\quor.exe");
  EXPECT_EQ(*events[1].Find("verdict"), "admitted");
  EXPECT_EQ(*events[2].Find("client_pid"), std::to_string(kClientPid));
  // Ties the end to the start by the worker's process id, which differs from the client's.
  EXPECT_EQ(*events[3].Find("pid"), *events[2].Find("pid"));
  EXPECT_EQ(*events[3].Find("exit"), "70");
  // Exactly the script's pause, as time moves on the fake clock.
  EXPECT_EQ(*events[3].Find("ran_ms"), "50");
  EXPECT_EQ(*events[3].Find("error"),
            "QUOR worker: core startup failed: unknown config id: \"nosuch\"");
  EXPECT_EQ(*events[4].Find("why"), "requested");
}

TEST_F(ServiceTrailTest, AWorkerFloodingItsStandardErrorIsNeverHeldUpAndOnlyItsEndIsKept) {
  std::string flood;
  // 4 MiB of numbered lines, far more than is kept, so the worker can finish only if the service
  // goes on reading.
  for (int i = 0; flood.size() < 4 * 1024 * 1024; ++i) flood += "noise " + std::to_string(i) + "\n";
  WorkersSay(flood + "the last words\n", 3, 10);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  // Leaves plenty of time on the fake clock for the flood to be read in portions before the stop
  // would end the worker.
  RunServiceUntil(600000);
  ASSERT_EQ(fake::Children().size(), 1u);
  const fake::Child& worker = *fake::Children()[0];
  EXPECT_FALSE(worker.terminated) << "it ended by itself: its writes never blocked for good";
  EXPECT_EQ(worker.bytes_written, flood.size() + 15);
  std::vector<ParsedEvent> events = Events();
  const ParsedEvent* end = First(events, "worker-end");
  ASSERT_NE(end, nullptr);
  EXPECT_EQ(*end->Find("exit"), "3");
  const std::string& error = *end->Find("error");
  EXPECT_LE(error.size(), kWorkerErrorKeptBytes);
  EXPECT_EQ(error.substr(error.size() - 14), "the last words");
  // 15 is the length of "the last words" with its line feed. The count is taken on the raw bytes,
  // before that line feed is stripped from the kept text.
  EXPECT_EQ(*end->Find("error_dropped"), std::to_string(flood.size() + 15 - 2048));
  // Two lines' worth of room for the whole run: the flood is cut down in memory, not in the file.
  EXPECT_LT(fake::FileContent(kEvents)->size(), 8192u) << "the flood never reaches the disk";
  // The flood was read while the listener waited, about every 100 ms, not at the end.
  EXPECT_LT(fake::CallCount("ReadFile"), 2000);
}

TEST_F(ServiceTrailTest, ADenialSaysWhichObjectFailedWhichCheck) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::string reason;
  } cases[] = {
      {"another program", [] { fake::AddProcessById(u"C:\\Users\\u\\quor.exe", kClientPid); },
       "image is not C:\\Program Files\\QUOR\\quor.exe"},
      {"the client writable by Users",
       [] {
         // The installed client has the right path, so the reason must come from the rights on its
         // file, naming the entry, the account and the rights it grants.
         fake::Node(fake::kClientImage)->dacl =
             fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
       },
       "C:\\Program Files\\QUOR\\quor.exe: ACE 0 grants S-1-5-32-545 (BUILTIN\\Users) "
       "FILE_WRITE_DATA|FILE_APPEND_DATA|FILE_WRITE_ATTRIBUTES|DELETE (0x00010106)"},
      {"a layout file missing",
       [] { fake::RemoveNode(std::u16string(fake::kResourcesFolder) + u"\\geoip.dat"); },
       "C:\\Program Files\\QUOR\\app\\resources\\bin\\geoip.dat: missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    // Each case has its own SetUp and TearDown here, inside those of the test itself, so both have
    // to bear being run repeatedly.
    SetUp();
    // Comes after SetUp, because it changes the files and the process that SetUp puts in place.
    c.spoil();
    auto a = fake::ConnectClientAt(100, kClientPid);
    a->Send(test::kTunnelRequestStart);
    RunServiceUntil(1000);
    EXPECT_EQ(a->Received(), "D");
    std::vector<ParsedEvent> events = Events();
    const ParsedEvent* client = First(events, "client");
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(*client->Find("verdict"), "denied");
    ASSERT_NE(client->Find("reason"), nullptr);
    EXPECT_EQ(*client->Find("reason"), c.reason);
    TearDown();
  }
}

TEST_F(ServiceTrailTest, ATrailThatCannotBeWrittenLeavesServingUnharmed) {
  test::WorkersStopOnCancel(100);
  // Fails all writes for the whole run, the very first event included, so the trail stays empty
  // from start to stop.
  fake::FailAllCalls("WriteFile", 112);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  EXPECT_EQ(a->Received(), "") << "handed off to a worker as always";
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_EQ(fake::ServiceReports().back().win32_exit_code, 0u);
  // Whether the file was made or not does not matter, as long as nothing is in it.
  EXPECT_EQ(fake::FileContent(kEvents).value_or(""), "");
}

TEST_F(ServiceTrailTest, EachRunCountsFromItsStartAndSaysWhenTheSystemBooted) {
  fake::SetBootTime({2026, 3, 14, 7, 59, 58});
  RunServiceUntil(100);
  // The second run takes place in the same process and on the same files, so the host's state is
  // cleared by hand as a new process would have it.
  os::CloseHandle(ServiceStopEvent());
  ResetServiceHostForTesting();
  fake::SetBootTime({2026, 3, 14, 9, 0, 1});
  // The fake clock goes on from the first run, so this stop has to be later than 100.
  RunServiceUntil(200);
  std::vector<ParsedEvent> events = Events();
  ASSERT_THAT(Names(events), ::testing::ElementsAre("service-start", "service-stop",
                                                    "service-start", "service-stop"));
  EXPECT_EQ(*events[0].Find("boot"), "2026-03-14T07:59:58Z");
  EXPECT_EQ(*events[2].Find("boot"), "2026-03-14T09:00:01Z");
  // 0 and 2 are the starts of the two runs and the event after each is its stop. The numbers begin
  // at 1 again although both runs share one file.
  for (int i : {0, 2}) {
    EXPECT_EQ(*events[i].Find("seq"), "1");
    EXPECT_EQ(*events[i + 1].Find("seq"), "2");
  }
}

TEST_F(ServiceTrailTest, WorkerEndSaysWhatTheClientGotHowManyStartsAndWhichCore) {
  struct Case {
    const char* name;
    std::string said;
    std::string status, attempts, core, error;
  } cases[] = {
      {"a run", "QUOR worker-result status=R attempts=2 core=\"Xray 1.2 (Vardox)\"\n", "R", "2",
       "Xray 1.2 (Vardox)", ""},
      {"a failed start and its words",
       "QUOR worker: core startup failed: bad\nQUOR worker-result status=W attempts=3\n", "W", "3",
       "", "QUOR worker: core startup failed: bad"},
      {"ended before its last line", "QUOR worker: core startup failed: bad\n", "none", "", "",
       "QUOR worker: core startup failed: bad"},
      {"a forged result before other words",
       "QUOR worker-result status=R attempts=1\nQUOR worker: core startup failed: bad\n", "none",
       "", "", "QUOR worker-result status=R attempts=1\nQUOR worker: core startup failed: bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    SetUp();
    // All cases exit with 70, even the one with status R, so the status can only come from what
    // the worker said. The result line counts when it is the last one; otherwise it stays in the
    // error as plain text.
    WorkersSay(c.said, 70);
    auto a = fake::ConnectClientAt(100, kClientPid);
    a->Send(test::kTunnelRequestStart);
    RunServiceUntil(1000);
    std::vector<ParsedEvent> events = Events();
    const ParsedEvent* end = First(events, "worker-end");
    ASSERT_NE(end, nullptr);
    // This field is expected in every case, with "none" for a worker that gave no result.
    EXPECT_EQ(*end->Find("status"), c.status);
    // A field that is left out reads as an empty string here, so an empty expectation stands for
    // no attempts at all.
    EXPECT_EQ(end->Find("attempts") ? *end->Find("attempts") : "", c.attempts);
    EXPECT_EQ(end->Find("core") ? *end->Find("core") : "", c.core);
    EXPECT_EQ(end->Find("error") ? *end->Find("error") : "", c.error);
    TearDown();
  }
}

TEST_F(ServiceTrailTest, WorkerEndsErrorIsExactlyTheLast2KiBWhenOneReadBringsMore) {
  std::string said;
  // Adds one letter at a time and so ends at exactly 3000 bytes, with no line feed that would be
  // stripped.
  for (int i = 0; said.size() < 3000; ++i) said += static_cast<char>('a' + i % 26);
  WorkersSay(said, 70);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  RunServiceUntil(1000);
  std::vector<ParsedEvent> events = Events();
  const ParsedEvent* end = First(events, "worker-end");
  ASSERT_NE(end, nullptr);
  // 3000 - 2048 = 952 bytes are dropped and the rest starts with 'q', the letter at 952 % 26 = 16.
  // A cut that was one byte off would start with another letter.
  EXPECT_EQ(*end->Find("error"), said.substr(said.size() - kWorkerErrorKeptBytes));
  EXPECT_EQ(*end->Find("error_dropped"), std::to_string(said.size() - kWorkerErrorKeptBytes));
}

// A flood of denied connections, after a run with a worker and a firewall request: what the
// service itself wrote, in this run and the one before, is all still there.
class DeniedFloodTest : public ServiceTrailTest {
 protected:
  // `image(i)` is the i-th denied client's image; they come every `every_ms`.
  void Flood(int count, uint64_t from_ms, uint64_t every_ms,
             const std::function<std::u16string(int)>& image) {
    for (int i = 0; i < count; ++i) {
      // A process id of its own for every client, a multiple of four as on Windows, so each can
      // have its own image.
      uint32_t pid = 10000 + 4 * static_cast<uint32_t>(i);
      fake::AddProcessById(image(i), pid);
      auto c = fake::ConnectClientAt(from_ms + every_ms * static_cast<uint64_t>(i), pid);
      c->Send(test::kTunnelRequestStart);
      // Kept so that the replies can be checked after the run.
      clients_.push_back(c);
    }
  }
  void RunBeforeAndFlood(int count, uint64_t every_ms,
                         const std::function<std::u16string(int)>& image) {
    // Stands in for netsh, which the firewall request below makes the service run.
    fake::InstallFakeNetsh();
    // The run before: a worker.
    WorkersSay("QUOR worker-result status=R attempts=1\n", 0);
    auto a = fake::ConnectClientAt(100, kClientPid);
    a->Send(test::kTunnelRequestStart);
    RunServiceUntil(1000);
    // Ends the first run completely, while its lines stay in the file for the second one to add
    // to.
    os::CloseHandle(ServiceStopEvent());
    ResetServiceHostForTesting();
    // This run: a firewall request, a worker, then the flood.
    auto f = fake::ConnectClientAt(1100, kClientPid);
    f->Send(test::FirewallRequest("advfirewall\nshow\nallprofiles\nfirewallpolicy"));
    auto b = fake::ConnectClientAt(1200, kClientPid);
    b->Send(test::kTunnelRequestStart);
    // Starts after the firewall request and the second worker, so their lines are in the file
    // before the flood can push against them.
    Flood(count, 2000, every_ms, image);
    // Stops one second after the time given to the flood: for 3000 clients 30 ms apart, 2000 +
    // 90000 + 1000 = 93000.
    RunServiceUntil(2000 + every_ms * static_cast<uint64_t>(count) + 1000);
    EXPECT_EQ(f->Received().substr(0, 1), "K");
    for (const auto& c : clients_) ASSERT_EQ(c->Received(), "D");
  }
  // Takes the exact event name, so "client" does not count the "client-denied-repeated" lines.
  static int Count(const std::vector<ParsedEvent>& events, const std::string& name) {
    return static_cast<int>(std::count_if(events.begin(), events.end(),
                                          [&](const ParsedEvent& e) { return e.event == name; }));
  }
  // Two runs with one worker each make two of everything; the firewall request belongs to the
  // second run alone.
  static void ExpectTheServicesOwnLines(const std::vector<ParsedEvent>& events) {
    EXPECT_EQ(Count(events, "service-start"), 2);
    EXPECT_EQ(Count(events, "service-stop"), 2);
    EXPECT_EQ(Count(events, "worker-start"), 2);
    EXPECT_EQ(Count(events, "worker-end"), 2);
    const ParsedEvent* firewall = First(events, "firewall");
    ASSERT_NE(firewall, nullptr);
    EXPECT_EQ(*firewall->Find("reply"), "K") << "the status byte alone";
    EXPECT_EQ(*firewall->Find("exit"), "0");
  }
  std::vector<std::shared_ptr<fake::PipeClient>> clients_;
};

TEST_F(DeniedFloodTest, ThreeThousandDenialsOfOneKindAreOneLineAndTheirCount) {
  // 3,000 over 90 s: the first in full, one repeated line when the minute has passed, the
  // rest counted at the stop.
  RunBeforeAndFlood(3000, 30, [](int) { return std::u16string(u"C:\\Users\\u\\quor.exe"); });
  std::vector<ParsedEvent> events = Events();
  ExpectTheServicesOwnLines(events);
  std::string text = *fake::FileContent(kEvents);
  EXPECT_EQ(text.find("Firewall Policy"), std::string::npos) << "never netsh's output";
  int denied = 0;
  for (const ParsedEvent& e : events)
    denied += e.event == "client" && *e.Find("verdict") == "denied";
  EXPECT_EQ(denied, 1);
  std::vector<uint64_t> counts;
  for (const ParsedEvent& e : events) {
    // The counts are added up instead of being fixed one by one, since the minute decides which
    // denial falls on which side of it.
    if (e.event != "client-denied-repeated") continue;
    counts.push_back(std::stoull(*e.Find("count")));
    EXPECT_EQ(*e.Find("image"), "C:\\Users\\u\\quor.exe");
    EXPECT_EQ(*e.Find("reason"), "image is not C:\\Program Files\\QUOR\\quor.exe");
  }
  ASSERT_EQ(counts.size(), 2u);
  // 3000 denials less the one that was written in full: none is counted twice or forgotten.
  EXPECT_EQ(counts[0] + counts[1], 2999u);
  EXPECT_EQ(Names(events).back(), "service-stop");
  EXPECT_EQ(events[events.size() - 2].event, "client-denied-repeated") << "counted before the stop";
}

TEST_F(DeniedFloodTest, ThreeThousandDenialsOfLongDistinctImagesStayWithinTheClientsShare) {
  RunBeforeAndFlood(3000, 10, [](int i) {
    std::u16string image = u"C:\\Users\\u\\" + std::u16string(228, u'p');
    // The number goes into the folder name, so no two images are equal and folding cannot join
    // them. The digits are ASCII, so widening each is enough.
    for (char c : std::to_string(i)) image += static_cast<char16_t>(c);
    return image + u"\\quor.exe";
  });
  EXPECT_FALSE(fake::FileContent(kOlder)) << "connections alone never rotate the file";
  // With no older file this list is empty; it is joined all the same, so the check below sees
  // whatever was written.
  std::vector<ParsedEvent> both = Events(kOlder);
  std::vector<ParsedEvent> events = Events();
  both.insert(both.end(), events.begin(), events.end());
  ExpectTheServicesOwnLines(both);
  uint64_t client_bytes = 0;
  std::string text = *fake::FileContent(kEvents);
  for (std::size_t at = 0; at < text.size();) {
    // Counts on every line ending in a line feed: without one, the npos + 1 is 0 and the scan
    // would go back to the start.
    std::size_t end = text.find('\n', at) + 1;
    // Compares just behind the time and its space, where the name stands. That takes in "client"
    // and "client-denied-repeated" but not a worker-start line, which has client_pid further on.
    if (text.compare(at + kEventTimeBytes + 1, 6, "client") == 0) client_bytes += end - at;
    at = end;
  }
  EXPECT_LE(client_bytes, kClientLinesShare);
  // The share is used up to within the 4 KiB a single line may take, so lines are refused for lack
  // of room and not too early.
  EXPECT_GT(client_bytes, kClientLinesShare - 4096);
  const ParsedEvent& stop = events.back();
  ASSERT_EQ(stop.event, "service-stop");
  ASSERT_NE(stop.Find("dropped"), nullptr) << "the stop says how many were not written";
  // The denials that found no room are not lost without a trace: the next line that is written
  // carries their number.
  EXPECT_GT(std::stoull(*stop.Find("dropped")), 1000u);
}

// A connection the client closes before any byte (a failed call of the library's) is recorded
// as closed, and the client's running tunnel goes on until the service stops: no
// worker-replaced, no second worker.
TEST_F(ServiceTrailTest, AConnectionClosedUnusedIsRecordedAndTheTunnelGoesOn) {
  test::WorkersStopOnCancel(100);
  auto a = fake::ConnectClientAt(100, kClientPid);
  a->Send(test::kTunnelRequestStart);
  // The same client connects again while its worker is running, and leaves at the moment it
  // arrives without sending a request.
  auto b = fake::ConnectClientAt(500, kClientPid);
  b->CloseAt(500);
  RunServiceUntil(1000);
  std::vector<ParsedEvent> events = Events();
  // The worker is stopped after the second client event, by the stop of the service; a replacement
  // would show as further lines between them.
  EXPECT_THAT(Names(events),
              ::testing::ElementsAre("service-start", "client", "worker-start", "client",
                                     "worker-stopped", "worker-end", "service-stop"));
  EXPECT_EQ(*events[3].Find("pid"), std::to_string(kClientPid));
  EXPECT_EQ(*events[3].Find("verdict"), "closed");
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_EQ(b->Received(), "");
}

}  // namespace
}  // namespace quor
