// --remove-service and the kill switch: the service's own outbound block is lifted after the
// service has stopped and before it is deleted, its rules go once no block remains, someone
// else's block stays, and a block of the service's that cannot be lifted keeps the service and
// its marker (69) so that a later removal can lift it.
#include <algorithm>
#include <string>

#include "service/firewall_request.h"
#include "service/kill_switch_release.h"
#include "service/service_registration.h"
#include "support/expected_registration.h"
#include "support/fake_netsh.h"
#include "support/fake_os.h"
#include "support/fake_registry.h"
#include "support/fake_service_config.h"
#include "support/fake_test.h"

namespace quor {
namespace {

// Ran compares whole command texts, so this must match the lifting command word for word.
const std::string kAllow = "advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
constexpr char kBlocking[] = "blockinbound,blockoutbound";
constexpr char kAllowing[] = "blockinbound,allowoutbound";

// Runs RemoveTunnelService over a fake service, netsh and registry. World sets the scene, and the
// other helpers read back the policy, the commands and the order of the OS calls. netsh_ does not
// own the fake it points at: after fake::Reset the fake must be installed anew and the pointer
// renewed before World uses it.
class KillSwitchReleaseTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    netsh_ = &fake::InstallFakeNetsh();
  }
  // A running service, the given policy and marker, and three of the nine rules.
  void World(const char* policy, bool marker) {
    fake::ServiceEntry& s = fake::AddService(expected::kServiceName, true);
    // A stop that takes time makes the removal wait; with an instant stop the order of stop and
    // netsh would prove little.
    s.stop_takes_ms = 300;
    netsh_->SetAllPolicies(policy);
    for (const char* rule :
         {"QuorKillSwitch_Allow_TUN", "QuorKillSwitch_Allow_App", "QuorKillSwitch_Block_All"}) {
      netsh_->AddRule(rule);
    }
    // The marker tells the service's own block from someone else's, since the policy text is the
    // same for both.
    if (marker) fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 1);
  }
  // True only if every profile holds this policy, so a half-lifted block counts as neither
  // blocking nor allowing.
  bool PolicyIs(const char* policy) const {
    return std::all_of(std::begin(netsh_->state.policy), std::end(netsh_->state.policy),
                       [&](const std::string& p) { return p == policy; });
  }
  bool Ran(const std::string& command) const {
    std::vector<std::string> commands = netsh_->Commands();
    return std::find(commands.begin(), commands.end(), command) != commands.end();
  }
  // Position of the first such call, or the log's length if there was none.
  std::size_t LogIndex(const std::string& call) const {
    const auto& log = fake::CallLog();
    return static_cast<std::size_t>(std::find(log.begin(), log.end(), call) - log.begin());
  }
  // A call that was not made gives SIZE_MAX, which fails both order checks that use this helper
  // instead of letting them pass by accident.
  std::size_t LastLogIndex(const std::string& call) const {
    const auto& log = fake::CallLog();
    auto it = std::find(log.rbegin(), log.rend(), call);
    // With five entries and the last match at index 3, rend - it is 4, and taking off 1 gives 3.
    return it == log.rend() ? SIZE_MAX : static_cast<std::size_t>(log.rend() - it - 1);
  }
  fake::FakeNetsh* netsh_ = nullptr;
};

TEST_F(KillSwitchReleaseTest, TheServicesOwnBlockIsLiftedAfterTheStopAndBeforeTheDeletion) {
  World(kBlocking, true);
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
  EXPECT_TRUE(PolicyIs(kAllowing));
  EXPECT_TRUE(netsh_->state.rules.empty()) << "the rules go once no block remains";
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
  ASSERT_TRUE(Ran(kAllow));
  // The service had stopped when netsh first ran (the last status poll saw it), and was
  // deleted only after the last netsh run.
  EXPECT_LT(LastLogIndex("QueryServiceStatusEx"), LogIndex("CreateProcessW"));
  EXPECT_GT(LogIndex("DeleteService"), LastLogIndex("CreateProcessW"));
  EXPECT_GE(fake::Now(), 300u);
}

// A block without the marker is left alone together with its rules, and a message says so. Without
// a block the rules go whether or not the marker is set, and no allow command runs, as there is
// nothing to lift.
TEST_F(KillSwitchReleaseTest, WhatTheMarkerAndThePolicySayDecidesWhatGoes) {
  struct Row {
    const char* name;
    const char* policy;
    bool marker;
    bool block_stays, rules_stay, allow_runs;
    const char* printed;
  };
  const Row rows[] = {
      {"someone else's block", kBlocking, false, true, true, false, kMessageForeignBlockStays},
      {"a stale marker", kAllowing, true, false, false, false, ""},
      {"no block, no marker", kAllowing, false, false, false, false, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    netsh_ = &fake::InstallFakeNetsh();
    World(row.policy, row.marker);
    EXPECT_EQ(RemoveTunnelService(), 0);
    EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
    EXPECT_EQ(fake::StderrText(), row.printed);
    EXPECT_EQ(PolicyIs(kBlocking), row.block_stays);
    EXPECT_EQ(netsh_->state.rules.size(), row.rules_stay ? 3u : 0u);
    EXPECT_EQ(Ran(kAllow), row.allow_runs);
    // This matters for the stale marker, which has to be cleared; the other two rows start without
    // one.
    EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
  }
}

TEST_F(KillSwitchReleaseTest, ABlockThatCannotBeLiftedKeepsTheServiceAndItsMarker) {
  const std::string kept = std::string(kMessageBlockNotLifted) + kMessageServiceKept;
  struct Row {
    const char* name;
    const char* match;  // the netsh runs that fail
    const char* kind;
    uint64_t value;
    int code;
    std::string printed;
    bool service_stays;  // and with it the marker and the block
    std::size_t rules_left;
  };
  const Row rows[] = {
      {"the policy cannot be read", "show allprofiles", "fail", 1, 69, kept, true, 3},
      {"the allow exits non-zero", "set allprofiles", "fail", 1, 69, kept, true, 3},
      {"the allow hangs", "set allprofiles", "stall", 60000, 69, kept, true, 3},
      // The block is lifted: a rule left over blocks nothing, so the removal goes on.
      {"a rule cannot be deleted", "delete rule name=QuorKillSwitch_Allow_App", "fail", 1, 0,
       kMessageRulesNotDeleted, false, 1},
      {"a rule cannot be looked up", "show rule name=QuorKillSwitch_Allow_TUN", "stall", 60000, 0,
       kMessageRulesNotDeleted, false, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    netsh_ = &fake::InstallFakeNetsh();
    World(kBlocking, true);
    netsh_->Behave(row.match, row.kind, row.value);
    EXPECT_EQ(RemoveTunnelService(), row.code);
    EXPECT_EQ(fake::FindService(expected::kServiceName) != nullptr, row.service_stays);
    EXPECT_EQ(fake::KillSwitchMarkerIsSet(), row.service_stays);
    EXPECT_EQ(fake::StderrText(), row.printed);
    EXPECT_EQ(PolicyIs(kBlocking), row.service_stays);
    EXPECT_EQ(netsh_->state.rules.size(), row.rules_left);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
  // Once netsh works again, the next removal lifts the block and removes the service.
  fake::Reset();
  netsh_ = &fake::InstallFakeNetsh();
  World(kBlocking, true);
  netsh_->Behave("set allprofiles", "fail", 1);
  ASSERT_EQ(RemoveTunnelService(), 69);
  netsh_->state.behaviours.clear();
  EXPECT_EQ(RemoveTunnelService(), 0);
  EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
  EXPECT_TRUE(PolicyIs(kAllowing));
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
}

TEST_F(KillSwitchReleaseTest, OnlyADwordOfOneIsTheMarker) {
  // Anything else under the marker's name is not the service's word that it blocked: the block
  // stays as someone else's, and the removal goes on.
  struct Row {
    const char* name;
    fake::RegistryValue value;
  };
  const Row rows[] = {
      {"a DWORD of 2", {fake::kRegDword, std::string("\x02\0\0\0", 4)}},
      {"a DWORD of 0", {fake::kRegDword, std::string("\0\0\0\0", 4)}},
      {"a string", {fake::kRegSz, std::string("1\0\0\0", 4)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fake::Reset();
    netsh_ = &fake::InstallFakeNetsh();
    World(kBlocking, false);
    fake::SetRegistryValue(kKillSwitchMarkerKey, kKillSwitchMarkerName, row.value);
    EXPECT_EQ(RemoveTunnelService(), 0);
    EXPECT_EQ(fake::StderrText(), kMessageForeignBlockStays);
    EXPECT_TRUE(PolicyIs(kBlocking));
    EXPECT_FALSE(Ran(kAllow));
    EXPECT_EQ(fake::FindService(expected::kServiceName), nullptr);
  }
}

TEST_F(KillSwitchReleaseTest, ARemovalThatFailsStillReleasesTheKillSwitchFirst) {
  World(kBlocking, true);
  // Strikes after the release, so the policy is already back to allowing and the only message is
  // the removal's own.
  fake::FailCall("DeleteService", 1, 5);
  EXPECT_EQ(RemoveTunnelService(), 77);
  EXPECT_TRUE(PolicyIs(kAllowing));
  EXPECT_EQ(fake::StderrText(), "QUOR worker: could not remove the tunnel service (77)\n");
}

}  // namespace
}  // namespace quor
