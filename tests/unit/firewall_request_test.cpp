/*
 * Runs the service's firewall request handler against a fake pipe, client process, registry and
 * netsh, and checks the reply, the netsh commands run and the kill switch marker left behind. A
 * request is framed, sent by the pipe's peer and handled in one synchronous call; the reply is 'X'
 * for refused, 'E' for a run that gave no exit code, or 'K' with exit code and output. What may
 * run depends on the firewall policy read first and, for lifting a block, on the marker. The last
 * test feeds the parser of netsh's policy output directly.
 */
#include "service/firewall_request.h"

#include <string>
#include <vector>

#include "support/fake_child_process.h"
#include "support/fake_netsh.h"
#include "support/fake_registry.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The client's image path as the process reports it; kImageUtf8 is the same path as it must appear
// in a netsh argument.
constexpr char16_t kImage[] = u"C:\\Program Files\\QUOR\\quor.exe";
const std::string kImageUtf8 = "C:\\Program Files\\QUOR\\quor.exe";

// Commands are written with spaces, both for Request, which turns them into line feeds, and for
// comparison with the commands the fake netsh recorded.
const std::string kShowPolicy = "advfirewall show allprofiles firewallpolicy";
const std::string kShowTun = "advfirewall firewall show rule name=QuorKillSwitch_Allow_TUN";
const std::string kShowApp = "advfirewall firewall show rule name=QuorKillSwitch_Allow_App";
const std::string kBlock = "advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound";
const std::string kAllow = "advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound";
const std::string kDeleteLan = "advfirewall firewall delete rule name=QuorKillSwitch_Allow_LAN";
const std::string kAddTun =
    "advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=out "
    "action=allow enable=yes remoteip=198.18.0.0/15";
// Ends in an empty program= on purpose: the client may not name an image, and the service appends
// the client's own.
const std::string kAddApp =
    "advfirewall firewall add rule name=QuorKillSwitch_Allow_App dir=out "
    "action=allow enable=yes program=";
const std::string kOk = "Ok.\r\n\r\n";

// Magic line, length as two bytes with the high one first, then the text. The length is a
// parameter of its own so that a test can announce a false one; 1025 goes out as 04 01.
std::string Frame(const std::string& text, std::size_t length) {
  std::string frame = "QUOR-FIREWALL/1\n";
  frame += static_cast<char>(length >> 8);
  frame += static_cast<char>(length & 0xFF);
  return frame + text;
}

// Sends the text untouched, so a space or tab in it reaches the service as such.
std::string Raw(const std::string& text) {
  return Frame(text, text.size());
}

// Tokens written with spaces; on the wire each space is one LF.
std::string Request(std::string spaced) {
  for (char& c : spaced) c = c == ' ' ? '\n' : c;
  return Frame(spaced, spaced.size());
}

// Builds the reply for a command that ran: 'K', four bytes of exit code and two of output length,
// high byte first, then the output. Ran(5, "") is 'K', 00 00 00 05, 00 00.
std::string Ran(uint32_t exit_code, const std::string& output) {
  std::string reply = "K";
  for (int shift = 24; shift >= 0; shift -= 8) reply += static_cast<char>(exit_code >> shift);
  reply += static_cast<char>(output.size() >> 8);
  reply += static_cast<char>(output.size() & 0xFF);
  return reply + output;
}

// The outcomes of the policy query that the service treats differently; most tests below walk
// through them to show what each request may do in each.
enum class Firewall { Allowing, Blocking, Unrecognised, QueryFails };
const Firewall kAllStates[] = {Firewall::Allowing, Firewall::Blocking, Firewall::Unrecognised,
                               Firewall::QueryFails};

const char* Name(Firewall f) {
  switch (f) {
    case Firewall::Allowing:
      return "Allowing";
    case Firewall::Blocking:
      return "Blocking";
    case Firewall::Unrecognised:
      return "Unrecognised";
    case Firewall::QueryFails:
      break;
  }
  return "QueryFails";
}

// Each test starts in a fresh fake world. Tests with several cases call Close and Fresh between
// them, so that no rule, marker, recorded command or clock time carries over.
class FirewallRequestTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    Fresh();
  }
  void TearDown() override {
    Close();
    FakeOsTest::TearDown();
  }

  // A new world with the firewall allowing outbound traffic, no rules and no marker.
  void Fresh() {
    // Reset comes first, since the fakes are then set up in the emptied world. Behaviour, rules or
    // a marker set before this call are gone and must be set again, and the clock is back at zero.
    fake::Reset();
    netsh_ = &fake::InstallFakeNetsh();
    client_ = fake::MakeProcess(kImage);
    pipe_ = fake::MakePipe();
  }
  // The handles are set to kNoHandle so that TearDown, which closes again, does not close the old
  // ones twice.
  void Close() {
    os::CloseHandle(client_.handle);
    os::CloseHandle(pipe_.handle);
    client_.handle = pipe_.handle = os::kNoHandle;
  }

  void SetFirewall(Firewall state) {
    switch (state) {
      case Firewall::Allowing:
        netsh_->SetAllPolicies("blockinbound,allowoutbound");
        break;
      case Firewall::Blocking:
        netsh_->SetAllPolicies("blockinbound,blockoutbound");
        break;
      case Firewall::Unrecognised:
        // One profile that also allows inbound is enough to make the whole state unrecognised; the
        // others keep their starting policy.
        netsh_->state.policy[1] = "allowinbound,allowoutbound";
        break;
      case Firewall::QueryFails:
        // Only the policy query fails, with exit code 1. Other commands still work, so a refusal
        // comes from the unknown state.
        netsh_->Behave("show allprofiles firewallpolicy", "fail", 1);
        break;
    }
  }

  static void SetMarker() {
    fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 1);
  }

  // Sends the bytes, runs the handler to its end on this thread and returns what the peer got
  // back. Tests that schedule their own parts with SendAt pass an empty string.
  std::string Handle(const std::string& bytes) {
    pipe_.peer.Send(bytes);
    HandleFirewallRequest(pipe_.handle, client_.handle);
    return pipe_.peer.Received();
  }

  std::vector<std::string> Commands() const { return netsh_->Commands(); }

  // What netsh answers to the policy query in the current state, as a 'K' reply.
  std::string ShowPolicyReply() const {
    // Asks the model directly instead of running the fake netsh, so this query does not show up in
    // Commands().
    netsh_model::Run run =
        netsh_model::Plan({"advfirewall", "show", "allprofiles", "firewallpolicy"}, netsh_->state);
    return Ran(run.exit_code, run.output);
  }
  // One differing profile is enough for false, so a switch applied to only some of them does not
  // pass.
  bool PolicyIs(const std::string& policy) const {
    for (const std::string& p : netsh_->state.policy) {
      if (p != policy) return false;
    }
    return true;
  }

  fake::FakeNetsh* netsh_ = nullptr;
  fake::FakeProcess client_;
  fake::FakePipe pipe_;
};

TEST_F(FirewallRequestTest, MalformedRequestsAreRefusedWithoutRunningAnything) {
  std::string seventeen = "advfirewall";
  // The first word and sixteen more make 17 tokens, one over the limit.
  for (int i = 0; i < 16; ++i) seventeen += " x";
  // Most of these break the wire rules. The last three split well but match no permitted command:
  // an unknown verb, a rule name with one letter too many, and an app rule whose program the
  // client tries to choose.
  const std::string cases[] = {
      Request(kShowPolicy + "\n"),
      Request("\n" + kShowPolicy),
      Request("advfirewall\n show allprofiles firewallpolicy"),
      Raw("advfirewall\nshow\nallprofiles\nfirewall policy"),
      Raw("advfirewall\nshow\nallprofiles\tfirewallpolicy"),
      Raw("advfirewall\nshow\nallprofiles\rfirewallpolicy"),
      Raw("advfirewall\nshow\nallprofiles\n\"firewallpolicy\""),
      Raw("advfirewall\nshow\nallprofiles\nfirewallpolicy\x80"),
      Request(seventeen),
      Request("advfirewall reset"),
      Request("advfirewall firewall delete rule name=QuorKillSwitch_Allow_LANx"),
      Request(kAddApp + "C:\\evil.exe"),
  };
  for (const std::string& request : cases) {
    Fresh();
    EXPECT_EQ(Handle(request), "X") << testing::PrintToString(request);
    EXPECT_THAT(Commands(), IsEmpty()) << testing::PrintToString(request);
    Close();
  }
}

TEST_F(FirewallRequestTest, LengthOutside1To1024IsRefusedWithoutReadingTheText) {
  // The frame holds 1025 bytes of text whatever length it announces, so there is something to
  // read; the refusal must come from the length alone.
  for (std::size_t length : {std::size_t{0}, std::size_t{1025}, std::size_t{65535}}) {
    Fresh();
    EXPECT_EQ(Handle(Frame(std::string(1025, 'a'), length)), "X") << length;
    EXPECT_EQ(fake::CallCount("ReadFile"), 2) << "only the magic and the length";
    Close();
  }
}

TEST_F(FirewallRequestTest, WholeRequestMustArriveWithinTwoSecondsOfTheStart) {
  const std::string request = Request(kShowPolicy);
  // No gap between parts is longer than 1500 ms, yet the last comes 2003 ms after the start. A
  // time limit counted anew for each read would let this through.
  pipe_.peer.SendAt(1500, request.substr(0, 10));
  pipe_.peer.SendAt(1999, request.substr(10, 20));
  pipe_.peer.SendAt(2003, request.substr(30));
  EXPECT_EQ(Handle(""), "X");
  // The range leaves room for one 5 ms step of the reader past the deadline.
  EXPECT_GE(fake::Now(), 2000u);
  EXPECT_LE(fake::Now(), 2005u);
  EXPECT_THAT(Commands(), IsEmpty());

  // The reader looks every 5 ms: the last look before the deadline is at 1995, and bytes that
  // are there only at 2000 are too late.
  for (uint64_t last_part_at : {uint64_t{1995}, uint64_t{2000}}) {
    Fresh();
    pipe_.peer.SendAt(1500, request.substr(0, 10));
    pipe_.peer.SendAt(last_part_at, request.substr(10));
    EXPECT_EQ(Handle(""), last_part_at < 2000 ? ShowPolicyReply() : "X") << last_part_at;
    if (last_part_at == 2000) {
      EXPECT_EQ(fake::Now(), 2000u);
      EXPECT_THAT(Commands(), IsEmpty());
    }
    Close();
  }
}

// A read that succeeds with no bytes fails the transfer, in each of the three reads.
TEST_F(FirewallRequestTest, ReadOfZeroBytesIsRefusedAndRunsNothing) {
  for (int nth : {1, 2, 3}) {
    Fresh();
    pipe_.peer.ReadsZeroBytes(nth);
    EXPECT_EQ(Handle(Request(kShowPolicy)), "X") << nth;
    EXPECT_EQ(fake::CallCount("ReadFile"), nth) << "nothing is read after the empty read";
    EXPECT_THAT(Commands(), IsEmpty()) << nth;
    Close();
  }
}

TEST_F(FirewallRequestTest, BrokenPipeOrUnknownClientImageIsRefused) {
  const std::string request = Request(kShowPolicy);
  // 16 bytes of magic, 2 of length and 2 of text, so the pipe breaks in the middle of the text.
  pipe_.peer.Send(request.substr(0, 20));
  pipe_.peer.CloseAt(100);
  HandleFirewallRequest(pipe_.handle, client_.handle);
  EXPECT_LT(fake::Now(), 200u) << "a broken pipe ends the read at once";
  EXPECT_THAT(Commands(), IsEmpty());

  Fresh();
  // The client's image is looked up before anything is read from the pipe. Without it the request
  // is refused whatever it says, hence no ReadFile at all.
  fake::FailCall("QueryFullProcessImageNameW", 1, 5);
  EXPECT_EQ(Handle(request), "X");
  EXPECT_EQ(fake::CallCount("ReadFile"), 0);
  EXPECT_THAT(Commands(), IsEmpty());
}

TEST_F(FirewallRequestTest, ShowRunsInEveryStateAndPassesTheOutputOn) {
  for (Firewall state : kAllStates) {
    Fresh();
    SetFirewall(state);
    // Taken before the request is handled, from the same state the service will see. In the
    // failing state this is a 'K' with exit code 1, which is passed on and not refused.
    std::string expected = ShowPolicyReply();
    EXPECT_EQ(Handle(Request(kShowPolicy)), expected) << Name(state);
    // Without a marker there is nothing to tidy, so the show is the only run.
    EXPECT_THAT(Commands(), ElementsAre(kShowPolicy)) << Name(state);
    Close();
  }
  Fresh();
  // 'K' means that netsh ran, not that it succeeded: a rule that does not exist gives exit code 1
  // and its message.
  EXPECT_EQ(Handle(Request("advfirewall firewall show rule name=QuorKillSwitch_Allow_LAN")),
            Ran(1, "\r\nNo rules match the specified criteria.\r\n\r\n"));
}

// With a marker present, even a harmless show first reads the policy, to learn whether the marker
// is stale. It is kept while the firewall blocks and also when the query fails, because a block
// may then still stand. The show itself runs in all four cases.
TEST_F(FirewallRequestTest, ShowWithAMarkerSetTidiesItUnlessTheFirewallBlocks) {
  struct Case {
    Firewall state;
    bool marker_kept;
  } cases[] = {{Firewall::Allowing, false},
               {Firewall::Unrecognised, false},
               {Firewall::Blocking, true},
               {Firewall::QueryFails, true}};
  for (const Case& c : cases) {
    Fresh();
    SetFirewall(c.state);
    SetMarker();
    EXPECT_EQ(Handle(Request(kShowTun))[0], 'K') << Name(c.state);
    EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kShowTun)) << Name(c.state);
    EXPECT_EQ(fake::KillSwitchMarkerIsSet(), c.marker_kept) << Name(c.state);
    Close();
  }
}

// Deleting a rule needs a policy that was read and does not block; adding one needs the policy to
// be exactly the allowing one. Hence an unrecognised policy permits the delete but not the add.
TEST_F(FirewallRequestTest, DeleteAndAddAreGatedByTheFirewallState) {
  struct Case {
    Firewall state;
    bool delete_runs;
    bool add_runs;
  } cases[] = {{Firewall::Allowing, true, true},
               {Firewall::Unrecognised, true, false},
               {Firewall::Blocking, false, false},
               {Firewall::QueryFails, false, false}};
  for (const Case& c : cases) {
    Fresh();
    SetFirewall(c.state);
    netsh_->AddRule("QuorKillSwitch_Allow_LAN");
    std::string reply = Handle(Request(kDeleteLan));
    EXPECT_EQ(reply, c.delete_runs ? Ran(0, "\r\nDeleted 1 rule(s).\r\n" + kOk) : "X")
        << Name(c.state);
    // The policy query comes first, and a refusal stops there.
    std::vector<std::string> expected = {kShowPolicy};
    if (c.delete_runs) expected.push_back(kDeleteLan);
    EXPECT_EQ(Commands(), expected) << Name(c.state);
    Close();

    // The add gets its own world, so that the LAN rule from the delete does not count among the
    // rules.
    Fresh();
    SetFirewall(c.state);
    EXPECT_EQ(Handle(Request(kAddTun)), c.add_runs ? Ran(0, kOk) : "X") << Name(c.state);
    EXPECT_EQ(netsh_->state.rules.size(), c.add_runs ? 1u : 0u) << Name(c.state);
    Close();
  }
}

TEST_F(FirewallRequestTest, AddedAppRuleNamesTheClientsOwnImage) {
  EXPECT_EQ(Handle(Request(kAddApp)), Ran(0, kOk));
  ASSERT_EQ(netsh_->state.rules.size(), 1u);
  EXPECT_EQ(netsh_->state.rules[0].name, "QuorKillSwitch_Allow_App");
  // The path comes from the client's process handle; the request held only the bare program=.
  EXPECT_EQ(netsh_->state.rules[0].parameters.back(), "program=" + kImageUtf8);
}

TEST_F(FirewallRequestTest, BlockWritesTheMarkerBeforeSwitchingThePolicy) {
  // Blocking is permitted only once an allow rule for the tunnel or the app exists.
  netsh_->AddRule("QuorKillSwitch_Allow_TUN", {"remoteip=198.18.0.0/15"});
  EXPECT_EQ(Handle(Request(kBlock)), Ran(0, kOk));
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kShowTun, kBlock));
  ASSERT_EQ(netsh_->runs.size(), 3u);
  // Each run records whether the marker was set when it started. Absent at the rule query and
  // present at the switch, it must have been written between them. If the service stopped right
  // after the switch, the marker would still be there, and without it a later allow is refused.
  EXPECT_FALSE(netsh_->runs[1].marker_set);
  EXPECT_TRUE(netsh_->runs[2].marker_set);
  EXPECT_TRUE(PolicyIs("blockinbound,blockoutbound"));
  EXPECT_TRUE(fake::KillSwitchMarkerIsSet());
}

TEST_F(FirewallRequestTest, BlockNeedsTheTunOrTheAppRule) {
  netsh_->AddRule("QuorKillSwitch_Allow_App", {"program=" + kImageUtf8});
  EXPECT_EQ(Handle(Request(kBlock)), Ran(0, kOk));
  // The app rule is asked for only because the tunnel rule was not found; in the test above
  // kShowApp never runs.
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kShowTun, kShowApp, kBlock));
  Close();

  Fresh();
  // A LAN rule does not count, so both lookups come up empty and the block is refused before the
  // marker is written.
  netsh_->AddRule("QuorKillSwitch_Allow_LAN");
  EXPECT_EQ(Handle(Request(kBlock)), "X");
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kShowTun, kShowApp));
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
  EXPECT_TRUE(PolicyIs("blockinbound,allowoutbound"));
}

TEST_F(FirewallRequestTest, BlockIsRefusedUnlessOutboundIsAllowed) {
  for (Firewall state : {Firewall::Blocking, Firewall::Unrecognised, Firewall::QueryFails}) {
    Fresh();
    SetFirewall(state);
    // The needed rule is in place, so the refusal can only come from the firewall's state. An
    // existing block is refused too and is not taken over by writing a marker.
    netsh_->AddRule("QuorKillSwitch_Allow_TUN");
    EXPECT_EQ(Handle(Request(kBlock)), "X") << Name(state);
    EXPECT_THAT(Commands(), ElementsAre(kShowPolicy)) << Name(state);
    EXPECT_FALSE(fake::KillSwitchMarkerIsSet()) << Name(state);
    Close();
  }
}

TEST_F(FirewallRequestTest, BlockWhoseMarkerCannotBeWrittenTouchesNothing) {
  netsh_->AddRule("QuorKillSwitch_Allow_TUN");
  // The switch must not happen without its marker, so a failed registry write ends the request
  // before the policy is touched.
  fake::FailCall("RegSetKeyValueW", 1, 5);
  EXPECT_EQ(Handle(Request(kBlock)), "X");
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kShowTun));
  EXPECT_TRUE(PolicyIs("blockinbound,allowoutbound"));
}

// After a failed switch the service queries the policy again to decide about the marker. It
// removes the marker if the firewall is not blocking, and keeps it if it is, or if the second
// query fails and a block cannot be ruled out. The reply still tells how the switch itself went.
TEST_F(FirewallRequestTest, FailedBlockLeavesNoMarkerUnlessTheFirewallEndedUpBlocking) {
  struct Case {
    const char* name;
    const char* kind;  // how the switch misbehaves
    uint64_t value;
    bool requery_fails;
    std::string reply_head;  // 'K' with the exit code, or 'E'
    bool marker_kept;
  } cases[] = {
      {"exits 5, nothing changed", "fail", 5, false, Ran(5, "").substr(0, 5), false},
      {"exits 5 after blocking", "fail-after", 5, false, Ran(5, "").substr(0, 5), true},
      {"stalls past the limit", "stall", 15000, false, "E", false},
      {"exits 5, state then unreadable", "fail", 5, true, Ran(5, "").substr(0, 5), true},
  };
  for (const Case& c : cases) {
    Fresh();
    netsh_->AddRule("QuorKillSwitch_Allow_TUN");
    netsh_->Behave("blockinbound,blockoutbound", c.kind, c.value);
    // Process starts are counted: policy, tunnel rule, switch, then the second policy query as the
    // fourth.
    if (c.requery_fails) fake::FailCall("CreateProcessW", 4, 8);
    std::string reply = Handle(Request(kBlock));
    EXPECT_EQ(reply.substr(0, c.reply_head.size()), c.reply_head) << c.name;
    if (c.reply_head == "E") {
      EXPECT_EQ(reply.size(), 1u) << c.name;
    }
    std::vector<std::string> expected = {kShowPolicy, kShowTun, kBlock};
    // A process that could not be started leaves no entry among the commands.
    if (!c.requery_fails) expected.push_back(kShowPolicy);
    EXPECT_EQ(Commands(), expected) << c.name;
    EXPECT_TRUE(netsh_->runs[2].marker_set) << c.name;
    EXPECT_EQ(fake::KillSwitchMarkerIsSet(), c.marker_kept) << c.name;
    Close();
  }
}

TEST_F(FirewallRequestTest, AllowLiftsOnlyABlockTheServiceSet) {
  SetFirewall(Firewall::Blocking);
  SetMarker();
  EXPECT_EQ(Handle(Request(kAllow)), Ran(0, kOk));
  // Blocking together with the marker is what permits the lift; the marker goes once the policy
  // has been switched back.
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy, kAllow));
  EXPECT_TRUE(PolicyIs("blockinbound,allowoutbound"));
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());
  Close();

  // Set by someone else: left alone.
  Fresh();
  SetFirewall(Firewall::Blocking);
  EXPECT_EQ(Handle(Request(kAllow)), "X");
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy));
  EXPECT_TRUE(PolicyIs("blockinbound,blockoutbound"));
  Close();

  // Only a REG_DWORD of exactly 1 is the marker.
  for (const fake::RegistryValue& value :
       {fake::RegistryValue{fake::kRegDword, std::string("\2\0\0\0", 4)},
        fake::RegistryValue{fake::kRegSz, std::string("1\0\0\0", 4)}}) {
    // The values are a REG_DWORD of 2 and a string "1". Both count as no marker, so the block is
    // treated as someone else's and the allow is refused.
    Fresh();
    SetFirewall(Firewall::Blocking);
    fake::SetRegistryValue(kKillSwitchMarkerKey, kKillSwitchMarkerName, value);
    EXPECT_EQ(Handle(Request(kAllow)), "X");
    Close();
  }
}

TEST_F(FirewallRequestTest, AllowThatFailsKeepsTheMarker) {
  SetFirewall(Firewall::Blocking);
  SetMarker();
  netsh_->Behave("blockinbound,allowoutbound", "fail", 2);
  // Only 'K' and the exit code are compared, since the output is netsh's own message. The marker
  // must survive, because the block still stands and the next allow needs it.
  EXPECT_EQ(Handle(Request(kAllow)).substr(0, 5), Ran(2, "").substr(0, 5));
  EXPECT_TRUE(fake::KillSwitchMarkerIsSet());
  Close();

  Fresh();
  SetFirewall(Firewall::Blocking);
  SetMarker();
  // A stalled run gives no exit code, so the reply is a bare 'E' and the marker is kept as after a
  // failure.
  netsh_->Behave("blockinbound,allowoutbound", "stall", 20000);
  EXPECT_EQ(Handle(Request(kAllow)), "E");
  EXPECT_TRUE(fake::KillSwitchMarkerIsSet());
}

TEST_F(FirewallRequestTest, AllowWhileAlreadyAllowingRunsNothingAndClearsTheMarker) {
  SetMarker();
  // A reply of success with no output, made up by the service without running the allow command.
  // The length 7 is given because the literal holds NUL bytes.
  EXPECT_EQ(Handle(Request(kAllow)), std::string("K\0\0\0\0\0\0", 7));
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy));
  EXPECT_FALSE(fake::KillSwitchMarkerIsSet());

  for (Firewall state : {Firewall::Unrecognised, Firewall::QueryFails}) {
    Fresh();
    SetFirewall(state);
    EXPECT_EQ(Handle(Request(kAllow)), "X") << Name(state);
    EXPECT_THAT(Commands(), ElementsAre(kShowPolicy)) << Name(state);
    Close();
  }
}

// Uses a delete to show that the tidying hangs on the policy read and not on the kind of request.
// Open here means allowing or unrecognised; in the other two states the marker stays.
TEST_F(FirewallRequestTest, StaleMarkerIsRemovedByAnyRequestThatReadsAnOpenFirewall) {
  for (Firewall state : kAllStates) {
    Fresh();
    SetFirewall(state);
    SetMarker();
    Handle(Request(kDeleteLan));
    bool open = state == Firewall::Allowing || state == Firewall::Unrecognised;
    EXPECT_EQ(fake::KillSwitchMarkerIsSet(), !open) << Name(state);
    Close();
  }
  // A refused request reads nothing and tidies nothing.
  Fresh();
  SetMarker();
  EXPECT_EQ(Handle(Request("advfirewall reset")), "X");
  EXPECT_TRUE(fake::KillSwitchMarkerIsSet());
}

TEST_F(FirewallRequestTest, ReplyCarriesExitCodeAndAtMost4096OutputBytes) {
  // Both behaviours apply to the same query: 5000 bytes of output, and an exit code whose four
  // bytes all differ, so that a wrong byte order would show.
  netsh_->Behave("show allprofiles", "flood", 5000);
  netsh_->Behave("show allprofiles", "fail-after", 0x01020304);
  std::string reply = Handle(Request(kShowPolicy));
  ASSERT_EQ(reply.size(), 7u + 4096u);
  // 4096 is 0x1000, sent as 10 00: the length field gives the bytes actually sent, not the 5000
  // that netsh wrote.
  EXPECT_EQ(reply.substr(0, 7), std::string("K\x01\x02\x03\x04\x10\x00", 7));
  EXPECT_EQ(reply.substr(7), netsh_model::FloodBytes(4096));
}

TEST_F(FirewallRequestTest, NoReplyWithoutAnEventAndAFailedWriteIsIgnored) {
  // Three reads (magic, length, text) each take an event; the fourth is the reply's.
  fake::FailCall("CreateEventW", 4, 8);
  // The request would be refused with 'X', but without an event even that cannot be sent, and the
  // handler simply returns.
  EXPECT_EQ(Handle(Request("advfirewall reset")), "");
  Close();

  Fresh();
  // Only the first write is set to fail, so the empty reply also shows that the service does not
  // try again. The command had already run by then.
  fake::FailCall("WriteFile", 1, 232);
  EXPECT_EQ(Handle(Request(kShowPolicy)), "");
  EXPECT_THAT(Commands(), ElementsAre(kShowPolicy));
}

TEST(FirewallPolicyOutputTest, ThreeInboundBlockingProfilesAreRecognised) {
  // One profile's section laid out like netsh's output, with heading, rule and policy line; three
  // of them and a closing Ok make a full answer.
  auto profile = [](const std::string& policy) {
    return "\r\nDomain Profile Settings: \r\n-----\r\nFirewall Policy      " + policy + "\r\n";
  };
  auto three = [&](const std::string& a, const std::string& b, const std::string& c) {
    return profile(a) + profile(b) + profile(c) + "Ok.\r\n\r\n";
  };
  using State = FirewallPolicyState;
  // Case and blanks after the comma do not matter, and one blocking profile is enough for
  // BlockingOutbound. AllowingOutbound needs exactly three matching pairs: two are too few,
  // BlockInboundAlways does not count as BlockInbound, and a further "Outbound" elsewhere spoils
  // it. Text after a NUL is ignored, so a leading NUL leaves nothing to recognise, while
  // "Outbound" behind one does no harm.
  struct Case {
    std::string output;
    State state;
  } cases[] = {
      {three("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,AllowOutbound"),
       State::AllowingOutbound},
      {three("blockinbound,allowoutbound", "BLOCKINBOUND,ALLOWOUTBOUND",
             "BlockInbound, \t AllowOutbound"),
       State::AllowingOutbound},
      {three("BlockInbound,AllowOutbound", "BlockInbound,BlockOutbound",
             "BlockInbound,AllowOutbound"),
       State::BlockingOutbound},
      {three("BlockInbound,BlockOutbound", "BlockInbound,BlockOutbound",
             "BlockInbound,BlockOutbound"),
       State::BlockingOutbound},
      {three("AllowInbound,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,AllowOutbound"),
       State::Unrecognised},
      {three("BlockInboundAlways,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,AllowOutbound"),
       State::Unrecognised},
      {three("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,NotConfigured"),
       State::Unrecognised},
      {three("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,AllowOutbound") +
           "Outbound connections are allowed.\r\n",
       State::Unrecognised},
      {profile("BlockInbound,AllowOutbound") + profile("BlockInbound,AllowOutbound"),
       State::Unrecognised},
      {"", State::Unrecognised},
      {std::string("\0", 1) + three("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
                                    "BlockInbound,AllowOutbound"),
       State::Unrecognised},
      {three("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
             "BlockInbound,AllowOutbound") +
           std::string("\0Outbound", 9),
       State::AllowingOutbound},
      {"blockinbound,allowoutbound blockinbound,blockoutbound blockinbound,allowoutbound",
       State::BlockingOutbound},
      {"blockinbound,", State::Unrecognised},
  };
  for (const Case& c : cases) {
    // The length is passed along with the data, so the cases with a NUL reach the parser whole.
    EXPECT_EQ(static_cast<int>(ReadFirewallPolicyOutput(
                  reinterpret_cast<const uint8_t*>(c.output.data()), c.output.size())),
              static_cast<int>(c.state))
        << testing::PrintToString(c.output);
  }
}

}  // namespace
}  // namespace quor
