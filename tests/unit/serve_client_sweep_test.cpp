// Every seam call of serving one client of the service pipe, failed in turn: a firewall request,
// a tunnel client with no worker running, and a tunnel client while another live client's
// worker runs. The reply is the one of the phase that failed ('D' only from admission, 'E' only
// from the spawn, 'B' only while the other owner lives), a worker is recorded only when it runs
// in the job with exactly its three handles, no worker outlives a failed spawn, and once the
// slot is stopped and the job closed nothing is left.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>

#include "os/event.h"
#include "os/worker_job.h"
#include "service/serve_client.h"
#include "support/fake_identity.h"
#include "support/fake_netsh.h"
#include "support/fault_sweep.h"
#include "unit/broker_helpers.h"

namespace quor {
namespace {

using test::kClientPid;
constexpr uint32_t kOtherPid = 5151;

bool IsWorker(const fake::Child& child) {
  return child.launch.command_line.find(u"--worker-win-tun-v2") != std::u16string::npos;
}

struct Served {
  std::string reply;
  bool instance_closed = false;
  bool recorded = false;  // the slot records a worker
  uint32_t owner = 0;
  bool recorded_runs_in_job = false;
  std::vector<std::string> recorded_inherited;
  bool slot_handles_inheritable = false;
  int workers_started = 0;
  int workers_alive = 0;  // right after the client was served
  bool earlier_worker_alive = false;
  bool earlier_worker_disturbed = false;
  int workers_alive_at_end = 0;
  std::string firewall_policy;
};

class ServeClientSweep : public ::testing::Test {
 protected:
  // The listener's side, which is not under test: the installed client, the job, and the
  // connected instance, made before the fault is armed.
  void World(bool another_worker_runs) {
    fake::AddInstalledLayout();
    fake::AddProcessById(fake::kClientImage, kClientPid);
    slot_ = WorkerSlot{};
    stop_ = os::CreateManualResetEvent();
    ASSERT_TRUE(CreateWorkerJob());
    earlier_ = nullptr;
    if (another_worker_runs) {
      fake::AddProcessById(fake::kClientImage, kOtherPid);
      test::WorkersStopOnCancel(100);
      test::Connection first = test::ConnectedInstance(kOtherPid);
      first.client->Send(test::kTunnelRequestStart);
      ServeClient(first.pipe, &slot_, stop_);
      ASSERT_EQ(fake::Children().size(), 1u);
      earlier_ = fake::Children()[0];
    }
  }

  Served ServeAndTidy(const std::string& bytes) {
    Served s;
    connection_.client->Send(bytes);
    std::size_t before = fake::Children().size();
    ServeClient(connection_.pipe, &slot_, stop_);
    s.reply = connection_.client->Received();
    s.instance_closed = connection_.client->ServerClosed();
    s.recorded = os::IsValid(slot_.workerProcess);
    s.owner = slot_.ownerPid;
    const auto& children = fake::Children();
    for (std::size_t i = before; i < children.size(); ++i) {
      if (!IsWorker(*children[i])) continue;
      ++s.workers_started;
      if (!children[i]->process->exited) ++s.workers_alive;
    }
    if (s.recorded) {
      auto process = fake::LookupAs<fake::Process>(slot_.workerProcess);
      for (const auto& child : children) {
        if (child->process == process) {
          s.recorded_runs_in_job = fake::InSomeJob(process) && !child->suspended;
          s.recorded_inherited = child->launch.inherited;
        }
      }
      s.slot_handles_inheritable = fake::HandleInheritable(slot_.clientProcess) ||
                                   fake::HandleInheritable(slot_.cancelEvent);
    }
    if (earlier_) {
      s.earlier_worker_alive = !earlier_->process->exited;
      s.earlier_worker_disturbed = earlier_->terminated;
    }
    if (netsh_ != nullptr) s.firewall_policy = netsh_->state.policy[0];
    // The listener's shutdown.
    StopTunnelWorker(&slot_, kWorkerStopGraceMs);
    CloseWorkerJob();
    os::CloseHandle(stop_);
    for (const auto& child : fake::Children()) {
      if (IsWorker(*child) && !child->process->exited) ++s.workers_alive_at_end;
    }
    return s;
  }

  fake::SweepOptions Options(std::function<void()> world) {
    fake::SweepOptions options;
    options.time_limit_ms = 600000;
    options.prepare = [this, world] {
      netsh_ = nullptr;
      world();
      connection_ = test::ConnectedInstance(kClientPid);
      prepared_ = fake::CallLog().size();
    };
    return options;
  }

  WorkerSlot slot_;
  os::Handle stop_ = os::kNoHandle;  // the service's stop event, never set here
  test::Connection connection_;
  std::shared_ptr<fake::Child> earlier_;
  fake::FakeNetsh* netsh_ = nullptr;
  std::size_t prepared_ = 0;  // calls the world made before the run's own
};

bool IsOneOf(const fake::Fault* fault, std::initializer_list<const char*> calls) {
  return fault != nullptr &&
         std::any_of(calls.begin(), calls.end(), [&](const char* c) { return fault->call == c; });
}

// Where admission ends in the recorded run: the first peek is the routing's.
struct Phases {
  std::size_t routing = SIZE_MAX;
  void Record(std::size_t prepared) {
    const auto& log = fake::CallLog();
    auto it = std::find(log.begin() + static_cast<std::ptrdiff_t>(prepared), log.end(),
                        std::string("PeekNamedPipe"));
    routing = it == log.end() ? SIZE_MAX : static_cast<std::size_t>(it - log.begin()) - prepared;
  }
  bool InAdmission(const fake::Fault* fault) const {
    return fault != nullptr && fault->index < routing;
  }
};

const std::initializer_list<const char*> kTheReplyWrite = {"CreateEventW", "WriteFile",
                                                           "GetOverlappedResult"};

void CheckCommon(const Served& s, const fake::Fault* fault, const Phases& phases) {
  EXPECT_TRUE(s.instance_closed) << "the instance is closed on every path";
  EXPECT_EQ(s.workers_alive_at_end, 0) << "a worker outlived the listener's shutdown";
  if (s.reply == "D") {
    EXPECT_TRUE(phases.InAdmission(fault)) << "'D' after the client was admitted";
    EXPECT_EQ(s.workers_started, 0);
  }
  if (phases.InAdmission(fault) && s.reply != "D") {
    // A failing call that admission survives (a trust lookup with a fallback, say) is fine;
    // otherwise the denial is lost only with its write.
    EXPECT_TRUE(s.reply != "" || IsOneOf(fault, kTheReplyWrite) || s.recorded)
        << "a denied client heard nothing";
  }
}

TEST_F(ServeClientSweep, ATunnelClientWithNoWorkerRunning) {
  Phases phases;
  std::map<std::string, int> replies;
  fake::SweepOptions options = Options([this] {
    World(false);
    test::WorkersStopOnCancel(100);
  });
  std::size_t swept = fake::SweepFaults<Served>(
      [this] { return ServeAndTidy(test::kTunnelRequestStart); },
      [&](const Served& s, const fake::Fault* fault) {
        ++replies[s.recorded ? "handed off" : s.reply];
        if (fault == nullptr) {
          phases.Record(prepared_);
        }
        CheckCommon(s, fault, phases);
        if (s.recorded) {
          EXPECT_EQ(s.reply, "") << "the service says nothing after a hand-off";
          EXPECT_EQ(s.owner, kClientPid);
          EXPECT_TRUE(s.recorded_runs_in_job) << "recorded, but not running inside the job";
          // Without a pipe for its standard error the worker runs all the same.
          if (IsOneOf(fault, {"CreatePipe"})) {
            EXPECT_THAT(s.recorded_inherited, ::testing::ElementsAre("pipe", "process", "event"));
          } else {
            EXPECT_THAT(s.recorded_inherited,
                        ::testing::ElementsAre("pipe", "process", "event", "pipe-write"));
          }
          // Clearing the flags again has no failure path of its own; a failure there leaves the
          // service's copies inheritable, though every child is started with a handle list.
          if (!IsOneOf(fault, {"SetHandleInformation"})) {
            EXPECT_FALSE(s.slot_handles_inheritable) << "the service's own copies stay private";
          }
          EXPECT_EQ(s.workers_alive, 1);
          return;
        }
        ASSERT_NE(fault, nullptr) << "the recorded run started no worker";
        EXPECT_EQ(s.workers_alive, 0) << "a worker runs that the slot does not record";
        if (s.reply.empty()) {
          // A poll of the stop event that fails counts as a stop: no worker and no byte.
          EXPECT_TRUE(IsOneOf(fault, kTheReplyWrite) || IsOneOf(fault, {"WaitForSingleObject"}))
              << "a failure the client never heard";
        } else if (!phases.InAdmission(fault)) {
          EXPECT_EQ(s.reply, "E");
        }
      },
      options);
  fake::ReportSwept("serve_client_tunnel", swept);
  // The sweep reached every phase: a denial, a failed spawn, a hand-off.
  EXPECT_GT(replies["D"], 0);
  EXPECT_GT(replies["E"], 0);
  EXPECT_GT(replies["handed off"], 1);
  EXPECT_GE(swept, 20u);
}

TEST_F(ServeClientSweep, ATunnelClientWhileAnotherLiveClientsWorkerRuns) {
  Phases phases;
  std::size_t swept = fake::SweepFaults<Served>(
      [this] { return ServeAndTidy(test::kTunnelRequestStart); },
      [&](const Served& s, const fake::Fault* fault) {
        if (fault == nullptr) phases.Record(prepared_);
        CheckCommon(s, fault, phases);
        if (IsOneOf(fault, {"WaitForSingleObject"}) && !phases.InAdmission(fault) &&
            s.reply != "B") {
          // A wait of 0 ms that fails does not time out, so the rules read it as the worker
          // having ended or its owner being gone: the worker is replaced by one for this client.
          EXPECT_FALSE(s.earlier_worker_alive);
          EXPECT_TRUE(s.recorded);
          EXPECT_EQ(s.owner, kClientPid);
          EXPECT_EQ(s.workers_alive, 1);
          EXPECT_EQ(s.reply, "");
          return;
        }
        EXPECT_EQ(s.workers_started, 0) << "a second worker while the owner lives";
        if (s.reply == "B" || s.reply == "D" ||
            (s.reply.empty() && IsOneOf(fault, kTheReplyWrite))) {
          EXPECT_TRUE(s.recorded);
          EXPECT_EQ(s.owner, kOtherPid);
          EXPECT_TRUE(s.earlier_worker_alive) << "the owner's worker was disturbed";
          EXPECT_FALSE(s.earlier_worker_disturbed);
          return;
        }
        ASSERT_NE(fault, nullptr) << "the recorded run was not 'B'";
        ADD_FAILURE() << "reply '" << s.reply << "', owner's worker alive "
                      << s.earlier_worker_alive;
      },
      Options([this] { World(true); }));
  fake::ReportSwept("serve_client_busy", swept);
  EXPECT_GE(swept, 10u);
}

TEST_F(ServeClientSweep, AFirewallRequest) {
  Phases phases;
  const std::string block = "advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
  std::string text = block;
  std::replace(text.begin(), text.end(), ' ', '\n');
  std::size_t swept = fake::SweepFaults<Served>(
      [&] { return ServeAndTidy(test::FirewallRequest(text)); },
      [&](const Served& s, const fake::Fault* fault) {
        if (fault == nullptr) {
          phases.Record(prepared_);
          EXPECT_EQ(s.reply.substr(0, 5), std::string("K\0\0\0\0", 5));
          EXPECT_EQ(s.firewall_policy, "blockinbound,blockoutbound");
        }
        CheckCommon(s, fault, phases);
        if (IsOneOf(fault, {"PeekNamedPipe"}) && fault->nth == 1) {
          // A routing peek that fails sends the connection down the tunnel path.
          EXPECT_TRUE(s.recorded);
          EXPECT_EQ(s.reply, "");
          return;
        }
        EXPECT_EQ(s.workers_started, 0) << "a firewall request started a worker";
        EXPECT_FALSE(s.recorded);
        if (s.reply.empty()) {
          EXPECT_TRUE(IsOneOf(fault, kTheReplyWrite));
        } else if (s.reply[0] == 'K') {
          EXPECT_EQ(s.firewall_policy, "blockinbound,blockoutbound") << "'K' without the block";
        } else if (s.reply != "D") {
          EXPECT_THAT(s.reply, ::testing::AnyOf("X", "E"));
        }
      },
      Options([this] {
        World(false);
        netsh_ = &fake::InstallFakeNetsh();
        netsh_->AddRule("QuorKillSwitch_Allow_TUN");
        netsh_->AddRule("QuorKillSwitch_Allow_App");
      }));
  fake::ReportSwept("serve_client_firewall", swept);
  EXPECT_GE(swept, 20u);
}

}  // namespace
}  // namespace quor
