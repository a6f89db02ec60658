// Every seam call of a tunnel run with geo data, failed in turn, for both handshakes: at most one
// status byte, 'R' only once the core started, a started core always stopped, an exit code of
// the run's table, the staging folder gone, and nothing left open, allocated or unwiped.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/fault_sweep.h"
#include "tunnel_test_support.h"

namespace quor::tunnel_test {
namespace {

struct Outcome {
  int code = -1;
  std::string written;
  bool terminated = false;  // ended by the watchdog
};

bool IsOneOf(const fake::Fault* fault, std::initializer_list<const char*> calls) {
  return fault != nullptr &&
         std::any_of(calls.begin(), calls.end(), [&](const char* c) { return fault->call == c; });
}

class TunnelSweepTest : public TunnelTest {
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
  fake::SweepOptions Options(int version, const std::string& request) {
    // Version 2 names the run after the worker's process id and the tick count (0 here).
    staging_ =
        version == 1 ? kStaging : kResources + u"\\.quor-geo-000003e8" + std::u16string(24, u'0');
    fake::SweepOptions options;
    options.secret_size = kAcceptedConfig.size() + 1;
    options.prepare = [this, version, request] {
      World();
      client_ = version == 1 ? V1Client() : V2Client();
      client_.pipe.peer.Send(request);
      client_.ExitAt(5000);
    };
    return options;
  }

  Outcome RunAndTidy() {
    Outcome o;
    try {
      o.code = Run(client_);
    } catch (const fake::ProcessTerminated& ended) {
      fake::ReclaimTerminatedProcess();
      o.code = static_cast<int>(ended.exit_code);
      o.terminated = true;
    }
    o.written = client_.pipe.peer.Received();
    // A pipe offered and never opened is still the test's, as in TunnelTest's tear-down.
    os::Handle unopened = fake::TakeBackOfferedPipe(kClientPipeName);
    if (os::IsValid(unopened)) os::CloseHandle(unopened);
    // What a handshake leaves to the process's end, as TunnelTest's tear-down closes it.
    for (os::Handle h : leftovers_) {
      if (fake::Lookup(h)) os::CloseHandle(h);
    }
    return o;
  }

  void Check(const Outcome& o, const fake::Fault* fault) const {
    const fake::FakeCore& core = *fake::InstalledFakeCore();
    const bool started = std::count(core.calls.begin(), core.calls.end(), "XrayStart") > 0;
    EXPECT_LE(o.written.size(), 1u) << "more than one status byte";
    EXPECT_EQ(fake::StdoutText() + fake::StderrText(), "") << "the worker prints nothing";
    if (o.written == "R") {
      EXPECT_TRUE(started) << "'R' without a started core";
    } else {
      EXPECT_THAT(o.written, ::testing::AnyOf("", "E"));
    }
    if (started && !o.terminated) {
      EXPECT_EQ(core.calls.back(), "XrayStop") << "a started core was not stopped";
    }
    if (o.terminated) {
      EXPECT_EQ(o.code, 70);
    } else if (!IsOneOf(fault, {"DeleteFileW", "RemoveDirectoryW"})) {
      EXPECT_EQ(fake::Node(staging_), nullptr) << "the staging folder stayed";
    }
    if (o.code == 0) {
      EXPECT_TRUE(started);
      EXPECT_TRUE(o.written == "R" || IsOneOf(fault, {"CreateEventW", "WriteFile"}))
          << "0 without 'R', and not because 'R' could not be written";
    } else {
      EXPECT_NE(fault, nullptr);
      EXPECT_THAT(o.code, ::testing::AnyOf(65, 69, 70));
    }
    if (fault == nullptr) {
      EXPECT_EQ(o.code, 0);
      EXPECT_EQ(o.written, "R");
      std::u16string staging = staging_;
      EXPECT_THAT(core.assets_paths,
                  ::testing::ElementsAre(std::string(staging.begin(), staging.end())));
    }
  }

  Client client_;
  std::u16string staging_;
};

TEST_F(TunnelSweepTest, VersionOneWithGeoipOnly) {
  std::size_t swept = fake::SweepFaults<Outcome>(
      [this] { return RunAndTidy(); },
      [this](const Outcome& o, const fake::Fault* fault) { Check(o, fault); },
      Options(1, Request(kAcceptedConfig, "geoip")));
  fake::ReportSwept("tunnel_v1_geoip", swept);
  EXPECT_GE(swept, 40u);
}

TEST_F(TunnelSweepTest, VersionTwoWithBothGeoFiles) {
  std::size_t swept = fake::SweepFaults<Outcome>(
      [this] { return RunAndTidy(); },
      [this](const Outcome& o, const fake::Fault* fault) { Check(o, fault); },
      Options(2, Request(kAcceptedConfig, "geoip", std::string(70000, 's'))));
  fake::ReportSwept("tunnel_v2_geoip_geosite", swept);
  EXPECT_GE(swept, 40u);
}

// What the sweep found: a watchdog whose wait failed ended its watch silently, and the core ran
// on after the client had gone, with nothing left to stop it.
TEST_F(TunnelSweepTest, AFailedWaitEndsTheRunInsteadOfTheWatch) {
  for (int failing = 1; failing <= 12; ++failing) {
    SCOPED_TRACE(failing);
    fake::Reset();
    World();
    client_ = V1Client();
    client_.pipe.peer.Send(Request(kAcceptedConfig));  // the client never leaves
    fake::FailCall("WaitForSingleObject", failing, 6);
    fake::At(600000, [] { throw fake::Deadlock("the run never ended"); });
    Outcome o = RunAndTidy();
    EXPECT_THAT(o.code, ::testing::AnyOf(0, 65, 69, 70));
    EXPECT_LT(fake::Now(), 20000u) << "ended long after the failed wait";
    const fake::FakeCore& core = *fake::InstalledFakeCore();
    if (o.written == "R") {
      EXPECT_EQ(core.calls.back(), "XrayStop");
    }
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

}  // namespace
}  // namespace quor::tunnel_test
