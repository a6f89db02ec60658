// Every seam call of a kill-switch block and of its lifting, failed in turn: the reply is always
// one the request's rules allow, and the firewall is never left blocking without the marker
// that lets the service lift the block again.
#include <algorithm>
#include <string>

#include "service/firewall_request.h"
#include "support/fake_netsh.h"
#include "support/fake_process.h"
#include "support/fake_registry.h"
#include "support/fault_sweep.h"

namespace quor {
namespace {

constexpr char16_t kImage[] = u"C:\\Program Files\\QUOR\\quor.exe";
const std::string kBlock = "advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
const std::string kAllow = "advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
const std::string kShowPolicy = "advfirewall show allprofiles firewallpolicy";

std::string Request(std::string spaced) {
  for (char& c : spaced) c = c == ' ' ? '\n' : c;
  std::string frame = "QUOR-FIREWALL/1\n";
  frame += static_cast<char>(spaced.size() >> 8);
  frame += static_cast<char>(spaced.size() & 0xFF);
  return frame + spaced;
}

fake::FakeNetsh* g_netsh = nullptr;

// Sends `request` on a fresh pipe from the client and returns the reply.
std::string Handle(const std::string& request) {
  fake::FakeProcess client = fake::MakeProcess(kImage);
  fake::FakePipe pipe = fake::MakePipe();
  pipe.peer.Send(request);
  HandleFirewallRequest(pipe.handle, client.handle);
  os::CloseHandle(client.handle);
  os::CloseHandle(pipe.handle);
  return pipe.peer.Received();
}

bool PolicyIs(const char* policy) {
  return std::all_of(std::begin(g_netsh->state.policy), std::end(g_netsh->state.policy),
                     [&](const std::string& p) { return p == policy; });
}

// The runs of `command`, and whether each took effect.
std::vector<fake::FakeNetsh::Invocation> RunsOf(const std::string& command) {
  std::vector<fake::FakeNetsh::Invocation> found;
  std::vector<std::string> commands = g_netsh->Commands();
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (commands[i] == command) found.push_back(g_netsh->runs[i]);
  }
  return found;
}

bool IsOneOf(const fake::Fault* fault, std::initializer_list<const char*> calls) {
  return fault != nullptr &&
         std::any_of(calls.begin(), calls.end(), [&](const char* c) { return fault->call == c; });
}

// 'X', 'E', or 'K' with a head that matches its output; "" only when the write itself failed.
void ExpectWellFormed(const std::string& reply, const fake::Fault* fault) {
  if (reply.empty()) {
    EXPECT_TRUE(IsOneOf(fault, {"CreateEventW", "WriteFile"})) << "no reply without a failed write";
    return;
  }
  if (reply[0] == 'K') {
    ASSERT_GE(reply.size(), 7u);
    std::size_t length = (static_cast<uint8_t>(reply[5]) << 8) | static_cast<uint8_t>(reply[6]);
    EXPECT_EQ(reply.size(), 7 + length);
    return;
  }
  EXPECT_THAT(reply, ::testing::AnyOf("X", "E"));
}

uint32_t ExitCodeOf(const std::string& reply) {
  return (static_cast<uint32_t>(static_cast<uint8_t>(reply[1])) << 24) |
         (static_cast<uint32_t>(static_cast<uint8_t>(reply[2])) << 16) |
         (static_cast<uint32_t>(static_cast<uint8_t>(reply[3])) << 8) |
         static_cast<uint32_t>(static_cast<uint8_t>(reply[4]));
}

std::string RunBlock() {
  g_netsh = &fake::InstallFakeNetsh();
  g_netsh->AddRule("QuorKillSwitch_Allow_TUN");
  g_netsh->AddRule("QuorKillSwitch_Allow_App");
  return Handle(Request(kBlock));
}

void CheckBlock(const std::string& reply, const fake::Fault* fault) {
  ExpectWellFormed(reply, fault);
  const bool blocking = PolicyIs("blockinbound,blockoutbound");
  const bool marker = fake::KillSwitchMarkerIsSet();
  const auto blocks = RunsOf(kBlock);
  for (const auto& run : blocks) {
    EXPECT_TRUE(run.marker_set) << "the block ran before the marker";
  }
  // A block the service cannot lift again would leave the user offline.
  if (blocking) {
    EXPECT_TRUE(marker) << "blocking without the marker";
  }
  if (!blocking && marker) {
    EXPECT_TRUE(IsOneOf(fault, {"RegDeleteKeyValueW"}));
  }

  if (reply == "X") {
    EXPECT_THAT(blocks, ::testing::IsEmpty()) << "refused, yet the block ran";
    EXPECT_FALSE(marker);
  } else if (reply == "E") {
    EXPECT_NE(fault, nullptr);
    EXPECT_GE(fake::CallCount("RegSetKeyValueW"), 1) << "'E' for a block that was never tried";
  } else if (!reply.empty()) {
    EXPECT_EQ(ExitCodeOf(reply), 0u);
    ASSERT_EQ(blocks.size(), 1u) << "'K' without the block having run";
    EXPECT_TRUE(blocks[0].carried_out);
    EXPECT_TRUE(blocking);
  } else {
    EXPECT_TRUE(blocking) << "the reply write was the only failure";
  }
  if (fault == nullptr) {
    EXPECT_EQ(reply.substr(0, 5), std::string("K\0\0\0\0", 5));
  }
}

std::string RunAllow() {
  g_netsh = &fake::InstallFakeNetsh();
  g_netsh->SetAllPolicies("blockinbound,blockoutbound");
  fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 1);
  return Handle(Request(kAllow));
}

void CheckAllow(const std::string& reply, const fake::Fault* fault) {
  ExpectWellFormed(reply, fault);
  const bool blocking = PolicyIs("blockinbound,blockoutbound");
  const bool allowing = PolicyIs("blockinbound,allowoutbound");
  const bool marker = fake::KillSwitchMarkerIsSet();
  const auto allows = RunsOf(kAllow);
  EXPECT_TRUE(blocking || allowing);
  if (blocking) {
    EXPECT_TRUE(marker) << "the marker went while the block stands";
  }

  if (reply == "X") {
    EXPECT_THAT(allows, ::testing::IsEmpty()) << "refused, yet the switch ran";
    EXPECT_TRUE(blocking);
  } else if (reply == "E") {
    EXPECT_NE(fault, nullptr);
    EXPECT_TRUE(marker) << "the marker goes only after a switch that exited with 0";
  } else if (!reply.empty()) {
    EXPECT_EQ(ExitCodeOf(reply), 0u);
    ASSERT_EQ(allows.size(), 1u) << "'K' without the switch having run";
    EXPECT_TRUE(allows[0].carried_out);
    EXPECT_TRUE(allowing);
    if (marker) {
      EXPECT_TRUE(IsOneOf(fault, {"RegDeleteKeyValueW"}));
    }
  } else {
    EXPECT_TRUE(allowing) << "the reply write was the only failure";
  }
  if (fault == nullptr) {
    EXPECT_EQ(reply.substr(0, 5), std::string("K\0\0\0\0", 5));
    EXPECT_FALSE(marker);
  }
}

const std::string kAddApp =
    "advfirewall firewall add rule name=QuorKillSwitch_Allow_App dir=out action=allow "
    "enable=yes program=";

std::string RunAddApp() {
  g_netsh = &fake::InstallFakeNetsh();
  return Handle(Request(kAddApp));
}

// The rule is added only while outbound traffic is allowed, so only after a policy query that
// succeeded; 'K' only when it was, for the client's own image.
void CheckAddApp(const std::string& reply, const fake::Fault* fault) {
  ExpectWellFormed(reply, fault);
  const std::string added = kAddApp + "C:\\Program Files\\QUOR\\quor.exe";
  const auto adds = RunsOf(added);
  EXPECT_EQ(g_netsh->runs.size(), adds.size() + RunsOf(kShowPolicy).size())
      << "a command ran that the request did not ask for";
  EXPECT_LE(adds.size(), 1u);
  const bool rule_added = !g_netsh->state.rules.empty();
  if (reply == "X") {
    EXPECT_THAT(adds, ::testing::IsEmpty()) << "refused, yet the rule was added";
  } else if (reply == "E") {
    EXPECT_NE(fault, nullptr);
  } else if (!reply.empty()) {
    EXPECT_EQ(ExitCodeOf(reply), 0u);
    ASSERT_EQ(adds.size(), 1u) << "'K' without the rule having been added";
    EXPECT_TRUE(rule_added);
  } else {
    EXPECT_TRUE(rule_added) << "the reply write was the only failure";
  }
  if (fault == nullptr) {
    EXPECT_EQ(reply.substr(0, 5), std::string("K\0\0\0\0", 5));
  }
}

TEST(FirewallSweepTest, AddRuleForTheClientImage) {
  std::size_t swept = fake::SweepFaults<std::string>(RunAddApp, CheckAddApp);
  fake::ReportSwept("firewall_add_app", swept);
  EXPECT_GE(swept, 20u) << "adding a rule runs netsh twice";
}

TEST(FirewallSweepTest, BlockOutbound) {
  std::size_t swept = fake::SweepFaults<std::string>(RunBlock, CheckBlock);
  fake::ReportSwept("firewall_block", swept);
  EXPECT_GE(swept, 40u) << "a block runs netsh four times";
}

TEST(FirewallSweepTest, AllowOutbound) {
  std::size_t swept = fake::SweepFaults<std::string>(RunAllow, CheckAllow);
  fake::ReportSwept("firewall_allow", swept);
  EXPECT_GE(swept, 20u) << "lifting a block runs netsh twice";
}

// What the sweep found: a policy query whose output was cut short read as "unrecognised" and
// took the marker away from a block the service had set, so the block could not be lifted.
TEST(FirewallSweepTest, ACutPolicyQueryKeepsTheMarkerOfABlock) {
  fake::Reset();
  fake::FailCall("PeekNamedPipe", 4, 233);  // the first peek at the policy query's output
  EXPECT_EQ(RunAllow(), "X");
  EXPECT_TRUE(fake::KillSwitchMarkerIsSet());
  EXPECT_TRUE(PolicyIs("blockinbound,blockoutbound"));
  EXPECT_EQ(RunAllow().substr(0, 5), std::string("K\0\0\0\0", 5)) << "the next request lifts it";
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
}

}  // namespace
}  // namespace quor
