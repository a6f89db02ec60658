// Every seam call of the service's body over a scripted sequence of clients, failed in turn: a
// firewall client, a tunnel client that gets a worker, a second client while the first holds
// it, then a stop. The service always ends with a STOPPED report whose exit code is 0 or the
// failing call's error, every client hears at most its phase's byte, every pipe instance and
// the job are closed, and no worker outlives the service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "os/types.h"
#include "service/pipe_listener.h"
#include "service/service_host.h"
#include "support/fake_identity.h"
#include "support/fake_service.h"
#include "support/fault_sweep.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;
constexpr uint32_t kOtherPid = 5151;

struct ServiceRun {
  int host_code = -1;
  std::vector<uint32_t> states;
  uint32_t exit_code = 0;
  std::string firewall_reply, tunnel_reply, second_reply;
  int workers_started = 0;
  int workers_alive = 0;
  bool instances_closed = true;
  bool jobs_closed = true;
  bool tunnel_was_busy_for_the_second = false;
};

class ListenerSweep : public ::testing::Test {
 protected:
  void World() {
    ResetServiceHostForTesting();
    fake::SetStartedByServiceManager(true);
    fake::AddInstalledLayout();
    fake::AddProcessById(fake::kClientImage, kClientPid);
    fake::AddProcessById(fake::kClientImage, kOtherPid);
    test::WorkersStopOnCancel(100);
    firewall_ = fake::ConnectClientAt(100, kClientPid);
    firewall_->Send(test::FirewallRequest("advfirewall\nreset"));  // refused: 'X', no netsh
    tunnel_ = fake::ConnectClientAt(300, kClientPid);
    tunnel_->Send(test::kTunnelRequestStart);
    second_ = fake::ConnectClientAt(600, kOtherPid);
    second_->Send(test::kTunnelRequestStart);
    fake::At(2000, [] { fake::ServiceHandler()(kServiceControlStop); });
  }

  ServiceRun RunAndTidy() {
    ServiceRun r;
    r.host_code = RunServiceHost();
    for (const auto& report : fake::ServiceReports()) r.states.push_back(report.current_state);
    if (!fake::ServiceReports().empty())
      r.exit_code = fake::ServiceReports().back().win32_exit_code;
    r.firewall_reply = firewall_->Received();
    r.tunnel_reply = tunnel_->Received();
    r.second_reply = second_->Received();
    for (const auto& child : fake::Children()) {
      if (child->launch.command_line.find(u"--worker-win-tun-v2") == std::u16string::npos) continue;
      ++r.workers_started;
      if (!child->process->exited) ++r.workers_alive;
    }
    for (const auto& instance : fake::PipeInstances()) {
      if (!instance->Closed()) r.instances_closed = false;
    }
    for (const auto& job : fake::Jobs()) {
      if (!job->closed) r.jobs_closed = false;
    }
    // The host's own stop event lives as long as the process.
    os::CloseHandle(ServiceStopEvent());
    ResetServiceHostForTesting();
    return r;
  }

  std::shared_ptr<fake::PipeClient> firewall_, tunnel_, second_;
};

constexpr uint32_t kRunning = 4, kStopped = 1;

TEST_F(ListenerSweep, AFirewallClientATunnelClientABusyClientThenAStop) {
  fake::SweepOptions options;
  options.time_limit_ms = 600000;
  std::size_t swept = fake::SweepFaults<ServiceRun>(
      [this] {
        World();
        return RunAndTidy();
      },
      [](const ServiceRun& r, const fake::Fault* fault) {
        EXPECT_EQ(r.host_code, 0);
        ASSERT_FALSE(r.states.empty());
        EXPECT_EQ(r.states.back(), kStopped) << "the service always reports its end";
        EXPECT_EQ(r.workers_alive, 0) << "a worker outlived the service";
        EXPECT_TRUE(r.instances_closed) << "a pipe instance was left open";
        EXPECT_TRUE(r.jobs_closed) << "the worker job was left open";
        EXPECT_LE(r.workers_started, 2);
        if (fault == nullptr) {
          EXPECT_EQ(r.exit_code, 0u);
          EXPECT_EQ(r.firewall_reply, "X");
          EXPECT_EQ(r.tunnel_reply, "");
          EXPECT_EQ(r.second_reply, "B");
          EXPECT_EQ(r.workers_started, 1);
          return;
        }
        // A nonzero exit code names the failing call's error, never another; a host without
        // its stop event says ERROR_NOT_ENOUGH_MEMORY.
        if (r.exit_code != 0) {
          bool host_event = fault->call == "CreateEventW" && fault->nth == 1;
          EXPECT_EQ(r.exit_code, host_event ? 8u : fault->error);
        }
        if (std::find(r.states.begin(), r.states.end(), kRunning) == r.states.end()) {
          EXPECT_NE(r.exit_code, 0u) << "a setup failure stops the service with its error";
          EXPECT_EQ(r.workers_started, 0);
          EXPECT_EQ(r.firewall_reply + r.tunnel_reply + r.second_reply, "");
        }
        EXPECT_THAT(r.firewall_reply, ::testing::AnyOf("", "X", "D"));
        EXPECT_THAT(r.tunnel_reply, ::testing::AnyOf("", "D", "E"));
        EXPECT_THAT(r.second_reply, ::testing::AnyOf("", "B", "D", "E"));
      },
      options);
  fake::ReportSwept("listener_sequence", swept);
  EXPECT_GE(swept, 40u);
}

// The pause after connects that fail with no client behind them, with a client arriving
// during it, then a stop: every call of that sequence failed in turn.
TEST_F(ListenerSweep, ConnectsThatFailAtOnceThenAClientThenAStop) {
  fake::SweepOptions options;
  options.time_limit_ms = 600000;
  std::size_t swept = fake::SweepFaults<ServiceRun>(
      [this] {
        ResetServiceHostForTesting();
        fake::SetStartedByServiceManager(true);
        fake::AddInstalledLayout();
        fake::AddProcessById(fake::kClientImage, kClientPid);
        // Fail at 0 and at 100; the client that came at 150 is picked up at 300.
        fake::FailCall("ConnectNamedPipe", 1, 1450);
        fake::FailCall("ConnectNamedPipe", 2, 1450);
        firewall_ = fake::ConnectClientAt(150, kClientPid);
        firewall_->Send(test::FirewallRequest("advfirewall\nreset"));
        tunnel_ = fake::ConnectClientAt(5000, kClientPid);  // never connects: after the stop
        second_ = fake::ConnectClientAt(5000, kClientPid);
        fake::At(1000, [] { fake::ServiceHandler()(kServiceControlStop); });
        return RunAndTidy();
      },
      [](const ServiceRun& r, const fake::Fault* fault) {
        EXPECT_EQ(r.host_code, 0);
        ASSERT_FALSE(r.states.empty());
        EXPECT_EQ(r.states.back(), kStopped) << "the service always reports its end";
        EXPECT_TRUE(r.instances_closed) << "a pipe instance was left open";
        EXPECT_TRUE(r.jobs_closed) << "the worker job was left open";
        EXPECT_EQ(r.workers_alive, 0) << "a worker outlived the service";
        if (fault == nullptr) {
          EXPECT_EQ(r.exit_code, 0u);
          EXPECT_EQ(r.firewall_reply, "X") << "served after the pause";
          EXPECT_EQ(r.workers_started, 0);
          return;
        }
        if (r.exit_code != 0) {
          bool host_event = fault->call == "CreateEventW" && fault->nth == 1;
          EXPECT_EQ(r.exit_code, host_event ? 8u : fault->error);
        }
        EXPECT_THAT(r.firewall_reply, ::testing::AnyOf("", "X", "D"));
        // Only a failed routing peek sends the firewall client down the tunnel path.
        if (r.workers_started != 0) {
          EXPECT_EQ(fault->call, "PeekNamedPipe");
        }
      },
      options);
  fake::ReportSwept("listener_backoff", swept);
  EXPECT_GE(swept, 15u);
}

// What the sweep found: a connect event that could not be cleared made every later wait end
// at once, so the listener spun on a pending connect; the service now ends with that error.
TEST_F(ListenerSweep, AConnectEventThatCannotBeClearedEndsTheServiceInsteadOfSpinning) {
  fake::Reset();
  World();
  fake::FailCall("ResetEvent", 2, 6);  // the pass after the firewall client's
  fake::At(600000, [] { throw fake::Deadlock("the service never ended"); });
  ServiceRun r = RunAndTidy();
  EXPECT_EQ(r.exit_code, 6u);
  EXPECT_EQ(r.firewall_reply, "X");
  EXPECT_EQ(r.workers_alive, 0);
  EXPECT_TRUE(r.instances_closed);
  EXPECT_EQ(fake::Now(), 100u) << "ended at once, not at the stop request";
}

// What the sweep found: a stop whose cancel of the pending connect failed waited for that
// connect for ever; the wait now follows only a cancel that was issued.
TEST_F(ListenerSweep, AStopWhoseCancelFailsStillEnds) {
  fake::Reset();
  World();
  fake::FailCall("CancelIoEx", 1, 6);
  fake::At(600000, [] { throw fake::Deadlock("the service never ended"); });
  ServiceRun r = RunAndTidy();
  EXPECT_EQ(r.exit_code, 0u);
  EXPECT_EQ(r.states.back(), kStopped);
  EXPECT_EQ(r.second_reply, "B");
  EXPECT_TRUE(r.instances_closed);
  EXPECT_EQ(r.workers_alive, 0);
}

}  // namespace
}  // namespace quor
