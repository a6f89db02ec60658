// Every seam call of a tunnel run, failed in turn, for both handshakes and with geo payloads
// both received and copied: the exit code and status byte are the ones of the phase that
// failed, 'R' only after the core started, nothing is left open or allocated, the
// configuration is wiped, and the staging folder is gone unless the run was ended by force.
#include <algorithm>
#include <string>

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
  // Handles the run was handed (version 2) or offered (version 1) that it left open.
  int handed_left_open = 0;
  int starts = 0;
  bool core_stopped_last = false;
  bool core_running = false;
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
  // The fixture's world, rebuilt inside each sweep run (the sweep resets the fake itself).
  void BuildWorld() {
    ClearStopRequestForTesting();
    fake::AddInstalledLayout();
    fake::SetFileContent(kResources + u"\\geoip.dat", "installed geoip");
    fake::SetFileContent(kResources + u"\\geosite.dat", "installed geosite");
    fake::SetCurrentProcess(kWorkerPid, 1);
    core_ = &fake::InstallFakeCore();
  }

  // The version 2 client, with a cancel event made by the world rather than through the seam,
  // so that every recorded call is one of the run's own.
  Client HandedDownClient() {
    struct CancelEvent : fake::Object {
      const char* Kind() const override { return "event"; }
    };
    Client c;
    c.version = 2;
    c.pipe = fake::MakePipe();
    fake::SetPipeIdentity(c.pipe.handle, {true, kClientPid, 0, 1});
    fake::FakeProcess p = fake::MakeProcess(fake::kClientImage, kClientPid);
    c.process = p.process;
    c.process_handle = p.handle;
    c.cancel = fake::AddHandle(std::make_shared<CancelEvent>());
    c.argument = std::to_string(Value(c.pipe.handle)) + ":" + std::to_string(Value(p.handle)) +
                 ":" + std::to_string(Value(c.cancel));
    leftovers_ = {c.pipe.handle, c.process_handle, c.cancel};
    return c;
  }

  TunnelOutcome RunOnce(int version, const Payloads& payloads) {
    BuildWorld();
    leftovers_.clear();
    Client c = version == 1 ? V1Client() : HandedDownClient();
    c.pipe.peer.Send(Request(kConfig, payloads.geoip, payloads.geosite));
    c.ExitAt(5000);
    TunnelOutcome out;
    out.code = RunToEnd(c);
    out.terminated = fake::TerminatedWith().has_value();
    out.reply = c.pipe.peer.Received();
    out.staging_left = fake::Node(kStaging) != nullptr;
    for (os::Handle h : leftovers_) {
      if (fake::Lookup(h)) {
        ++out.handed_left_open;
        os::CloseHandle(h);
      }
    }
    leftovers_.clear();
    out.starts =
        static_cast<int>(std::count(Core().calls.begin(), Core().calls.end(), "XrayStart"));
    out.core_stopped_last = !Core().calls.empty() && Core().calls.back() == "XrayStop";
    out.core_running = Core().running;
    return out;
  }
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
  fake::SweepOptions options;
  options.secret_size = kConfig.size() + 1;
  options.time_limit_ms = 300000;
  for (int version : {1, 2}) {
    for (const Payloads& p : payloads) {
      std::string name = "tunnel_v" + std::to_string(version) + "_" + p.name;
      for (char& ch : name) ch = ch == ' ' ? '_' : ch;
      SCOPED_TRACE(name);
      std::size_t swept =
          fake::SweepFaults<TunnelOutcome>([&] { return RunOnce(version, p); },
                                           [&](const TunnelOutcome& out, const fake::Fault* fault) {
                                             if (fault == nullptr) {
                                               EXPECT_EQ(out.code, 0);
                                               EXPECT_EQ(out.reply, "R");
                                               EXPECT_FALSE(out.staging_left);
                                             }
                                             CheckTunnel(version, out, fault);
                                           },
                                           options);
      fake::ReportSwept(name.c_str(), swept);
      EXPECT_GE(swept, 40u) << "the recorded run made fewer seam calls than a tunnel needs";
    }
  }
}

}  // namespace
}  // namespace quor::tunnel_test
