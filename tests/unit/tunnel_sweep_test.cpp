// Every seam call of a tunnel run, failed in turn, for both handshakes and with geo payloads
// both received and copied: at most one status byte, and the one of the phase that failed
// whenever the client lives; 'R' only once the core started, a started core always stopped; an
// exit code of the phase that failed; the handed-down handles closed unless the handshake failed
// before it stored them; the staging folder gone unless the run was ended by force; nothing
// left open, allocated or unwiped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "protocol/worker_result.h"
#include "support/fault_sweep.h"
#include "tunnel_test_support.h"

namespace quor::tunnel_test {
namespace {

// An odd size, so the configuration's L + 1 byte block is the only freed block of its size.
const std::string kConfig = kAcceptedConfig + std::string(701, ' ');

struct TunnelOutcome {
  int code = 0;
  std::string reply;
  bool terminated = false;
  bool staging_left = false;
  // Handles the run was handed (version 2) or offered (version 1) and left alone.
  int handed_left_open = 0;
  int starts = 0;
  bool core_stopped_last = false;
  bool core_running = false;
  std::string printed;
  std::vector<std::string> assets_paths;
};

bool IsOneOf(const fake::Fault* fault, std::initializer_list<const char*> calls) {
  return fault != nullptr &&
         std::any_of(calls.begin(), calls.end(), [&](const char* c) { return fault->call == c; });
}

struct Payloads {
  const char* name;
  std::string geoip;
  std::string geosite;
};

class TunnelSweep : public TunnelTest {
 protected:
  // Each sweep run builds its own world and is checked by the sweep.
  void SetUp() override {}
  void TearDown() override {}

  // TunnelTest's world, without the reset that would drop the armed fault.
  void World() {
    BuildWorld();
    leftovers_.clear();
  }

  // The client exists before the fault is armed: a version 2 client's cancel event is made
  // through the seam, by the service and not by the worker.
  fake::SweepOptions Options(int version, const Payloads& payloads) {
    // Version 2 names the run after the worker's process id and the tick count (0 here).
    staging_ =
        version == 1 ? kStaging : kResources + u"\\.quor-geo-000003e8" + std::u16string(24, u'0');
    fake::SweepOptions options;
    options.secret_size = kConfig.size() + 1;
    options.time_limit_ms = 300000;
    options.prepare = [this, version, payloads] {
      World();
      client_ = version == 1 ? V1Client() : V2Client();
      client_.pipe.peer.Send(Request(kConfig, payloads.geoip, payloads.geosite));
      client_.ExitAt(5000);
    };
    return options;
  }

  TunnelOutcome RunAndTidy() {
    TunnelOutcome out;
    out.code = RunToEnd(client_);
    out.terminated = fake::TerminatedWith().has_value();
    out.reply = client_.pipe.peer.Received();
    out.staging_left = fake::Node(staging_) != nullptr;
    // A version 1 pipe that was never opened is still the test's.
    os::Handle unopened = fake::TakeBackOfferedPipe(kClientPipeName);
    if (os::IsValid(unopened)) {
      out.handed_left_open = 1;
      os::CloseHandle(unopened);
    }
    // What a handshake leaves to the process's end is closed here, once counted.
    for (os::Handle h : leftovers_) {
      if (fake::Lookup(h)) {
        ++out.handed_left_open;
        os::CloseHandle(h);
      }
    }
    out.starts =
        static_cast<int>(std::count(Core().calls.begin(), Core().calls.end(), "XrayStart"));
    out.core_stopped_last = !Core().calls.empty() && Core().calls.back() == "XrayStop";
    out.core_running = Core().running;
    out.printed = fake::StdoutText() + fake::StderrText();
    out.assets_paths = Core().assets_paths;
    return out;
  }

  Client client_;
  std::u16string staging_;
};

// The handshake calls whose failure comes before the run knows a live client to answer.
const std::initializer_list<const char*> kBeforeTheClientIsKnown = {"OpenProcessToken",
                                                                    "GetTokenInformation",
                                                                    "GetFileType",
                                                                    "GetHandleInformation",
                                                                    "CreateFileW",
                                                                    "GetNamedPipeServerProcessId",
                                                                    "GetNamedPipeServerSessionId",
                                                                    "ProcessIdToSessionId",
                                                                    "OpenProcess"};
// The calls of the status byte's own write, and of the liveness test before it.
const std::initializer_list<const char*> kTheWriteItself = {"CreateEventW", "WriteFile",
                                                            "WaitForSingleObject"};

void CheckTunnel(int version, const TunnelOutcome& out, const fake::Fault* fault) {
  EXPECT_LE(out.reply.size(), 1u) << "at most one status byte";
  if (!out.reply.empty() && out.reply[0] == 'R') {
    EXPECT_GE(out.starts, 1) << "'R' without a start";
  }
  EXPECT_FALSE(out.core_running) << "the run ended with the core still running";
  if (version == 1) {
    EXPECT_EQ(out.printed, "") << "the worker prints nothing";
  } else if (!out.terminated) {
    // Only its account for the trail, which names the byte the client got, or none.
    std::string status, attempts, core;
    std::string_view rest;
    ASSERT_TRUE(TakeWorkerResult(out.printed, &status, &attempts, &core, &rest)) << out.printed;
    EXPECT_EQ(rest, "");
    EXPECT_EQ(status, out.reply.empty() ? "none" : out.reply);
    EXPECT_EQ(attempts, std::to_string(out.starts));
  }

  // Only the system's refusal to delete, or the forced end, leaves the folder behind.
  if (out.staging_left) {
    EXPECT_TRUE(out.terminated || IsOneOf(fault, {"DeleteFileW", "RemoveDirectoryW"}));
  }
  // Version 2 handles stay open (until the process ends) only when the handshake failed
  // before it stored them; version 1 is offered a pipe that it never opened then.
  if (out.handed_left_open != 0) {
    EXPECT_FALSE(out.terminated);
    EXPECT_EQ(out.code, 65);
    if (version == 2) {
      EXPECT_TRUE(IsOneOf(fault, {"OpenProcessToken", "GetTokenInformation", "GetFileType",
                                  "GetHandleInformation"}));
      EXPECT_EQ(out.handed_left_open, 3);
    } else {
      EXPECT_TRUE(IsOneOf(fault, {"OpenProcessToken", "GetTokenInformation", "CreateFileW"}));
    }
  }

  switch (out.code) {
    case 0:
      EXPECT_FALSE(out.terminated);
      EXPECT_EQ(out.starts, 1);
      EXPECT_TRUE(out.core_stopped_last);
      if (out.reply != "R") {
        EXPECT_EQ(out.reply, "");
        EXPECT_TRUE(IsOneOf(fault, {"CreateEventW", "WriteFile"})) << "0 without 'R'";
      }
      break;
    case 65:
      ASSERT_NE(fault, nullptr) << "the recorded run failed";
      EXPECT_EQ(out.starts, 0);
      if (out.reply.empty()) {
        EXPECT_TRUE(IsOneOf(fault, kBeforeTheClientIsKnown) || IsOneOf(fault, kTheWriteItself))
            << "a live client got no status byte";
      } else {
        EXPECT_EQ(out.reply, "E");
      }
      break;
    case 69:
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(out.starts, 0);
      EXPECT_TRUE(IsOneOf(
          fault, {"CreateEventW", "CreateThread", "GetModuleFileNameW", "SetDefaultDllDirectories",
                  "AddDllDirectory", "LoadLibraryExW", "GetProcAddress", "HeapAlloc"}))
          << "69 after a failure outside the setup, the library and the assets path";
      if (out.reply.empty()) {
        EXPECT_TRUE(IsOneOf(fault, kTheWriteItself));
      } else {
        EXPECT_EQ(out.reply, "E");
      }
      break;
    case 70:
      ASSERT_NE(fault, nullptr);
      if (out.terminated) {
        // The watchdog's forced end: a stop that the main thread could not honour.
        break;
      }
      if (out.reply == "R") {
        EXPECT_TRUE(out.core_stopped_last);
      } else if (out.reply.empty()) {
        EXPECT_TRUE(IsOneOf(fault, kTheWriteItself));
      } else {
        // A start that a failed client check ended, before or between attempts.
        EXPECT_EQ(out.reply, "E");
        EXPECT_LE(out.starts, 1);
      }
      break;
    default:
      ADD_FAILURE() << "exit code " << out.code << " is not the run's";
  }
}

TEST_F(TunnelSweep, EveryFailingCallEndsWithThePhasesOutcomeAndNothingLeft) {
  const Payloads payloads[] = {
      {"both received", std::string(70000, 'g'), "site bytes"},
      {"geosite copied", "ip bytes", ""},
      {"geoip copied", "", "site bytes"},
  };
  for (int version : {1, 2}) {
    for (const Payloads& p : payloads) {
      std::string name = "tunnel_v" + std::to_string(version) + "_" + p.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      SCOPED_TRACE(name);
      std::size_t swept = fake::SweepFaults<TunnelOutcome>(
          [this] { return RunAndTidy(); },
          [&](const TunnelOutcome& out, const fake::Fault* fault) {
            if (fault == nullptr) {
              EXPECT_EQ(out.code, 0);
              EXPECT_EQ(out.reply, "R");
              EXPECT_FALSE(out.staging_left);
              EXPECT_THAT(out.assets_paths,
                          ::testing::ElementsAre(std::string(staging_.begin(), staging_.end())));
            }
            CheckTunnel(version, out, fault);
          },
          Options(version, p));
      fake::ReportSwept(name.c_str(), swept);
      EXPECT_GE(swept, 40u) << "the recorded run made fewer seam calls than a tunnel needs";
    }
  }
}

// What the sweep found: a watchdog whose wait failed ended its watch silently, and the core ran
// on after the client had gone, with nothing left to stop it.
TEST_F(TunnelSweep, AFailedWaitEndsTheRunInsteadOfTheWatch) {
  for (int failing = 1; failing <= 12; ++failing) {
    SCOPED_TRACE(failing);
    fake::Reset();
    World();
    client_ = V1Client();
    client_.pipe.peer.Send(Request(kAcceptedConfig));  // the client never leaves
    fake::FailCall("WaitForSingleObject", failing, 6);
    fake::At(600000, [] { throw fake::Deadlock("the run never ended"); });
    staging_ = kStaging;
    TunnelOutcome o = RunAndTidy();
    EXPECT_THAT(o.code, ::testing::AnyOf(0, 65, 69, 70));
    EXPECT_LT(fake::Now(), 20000u) << "ended long after the failed wait";
    if (o.reply == "R") {
      EXPECT_TRUE(o.core_stopped_last);
    }
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quor::tunnel_test
