/*
 * Checks which netsh argument lists the firewall service accepts, and as what kind of command, by
 * running tables of sample commands through the classifier. Each sample is written as one line of
 * text, split into tokens by Classify and judged by ExpectKinds, while Add supplies the head that
 * the add-rule samples share. Later tests call the address, TUN-range and rule-parameter checks
 * directly, to reach values and combinations that are awkward to express as a full command. The
 * tests share no mutable state and can run in any order. Most tables set an accepted form beside
 * near misses that differ in one detail, so a loosened comparison shows up as a failing row.
 */
#include "protocol/firewall_whitelist.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace quor {
namespace {

using Kind = FirewallCommandKind;

// Tokens written with spaces between them, as the cases read best.
Kind Classify(const std::string& spaced) {
  // Splitting on whitespace means no sample can hold a token with a space inside it or an empty
  // token. A bare "name=" or "program=" still arrives as one token, which is how the tables
  // express an empty value.
  std::vector<std::string> words;
  std::istringstream in(spaced);
  for (std::string w; in >> w;) words.push_back(w);
  // The pointers are taken only once words is complete. Collecting them inside the reading loop
  // would leave them dangling, because a growing vector moves its strings and short strings keep
  // their characters inside the object. For the same reason words has to outlive the call below.
  std::vector<const char*> tokens;
  for (const std::string& w : words) tokens.push_back(w.c_str());
  // The list has no null pointer at its end, so the count is the only bound the classifier gets.
  return ClassifyFirewallCommand(tokens.data(), tokens.size());
}

// The head comes in the one order the classifier accepts: name, dir, action, enable. Callers
// append the rule's own parameters and must begin them with a space, or they would fuse with
// "enable=yes" into a single token.
std::string Add(const std::string& rule) {
  return "advfirewall firewall add rule name=" + rule + " dir=out action=allow enable=yes";
}

struct Case {
  std::string tokens;
  Kind kind;
};

// Uses EXPECT rather than ASSERT, so one wrong row does not hide those after it, and prints the
// command because every row reports the same source line.
void ExpectKinds(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Names are compared instead of kinds so that a failure is readable. EXPECT_EQ compares two C
    // strings by address, so this relies on the name function returning the same pointer each time
    // for a given kind. It also needs the names to differ between kinds, which the KindNames test
    // pins.
    EXPECT_EQ(FirewallCommandKindName(Classify(c.tokens)), FirewallCommandKindName(c.kind))
        << c.tokens;
  }
}

// Besides letter case, the rows vary the token count in both directions: one word too few, one too
// many, and a policy value attached to "show". The leading "netsh" row fails because the token
// list begins after the program name.
TEST(FirewallWhitelistTest, PolicyCommandsAreExactAndCaseSensitive) {
  ExpectKinds({
      {"advfirewall show allprofiles firewallpolicy", Kind::Show},
      {"advfirewall set allprofiles firewallpolicy blockinbound,blockoutbound",
       Kind::BlockOutbound},
      {"advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound",
       Kind::AllowOutbound},
      {"advfirewall Show allprofiles firewallpolicy", Kind::NotAllowed},
      {"Advfirewall show allprofiles firewallpolicy", Kind::NotAllowed},
      {"advfirewall show allprofiles FirewallPolicy", Kind::NotAllowed},
      {"advfirewall set allprofiles firewallpolicy BlockInbound,BlockOutbound", Kind::NotAllowed},
      {"advfirewall set allprofiles firewallpolicy allowinbound,allowoutbound", Kind::NotAllowed},
      {"advfirewall set allprofiles firewallpolicy blockinbound,allowoutbound extra",
       Kind::NotAllowed},
      {"advfirewall set allprofiles firewallpolicy", Kind::NotAllowed},
      {"advfirewall show allprofiles firewallpolicy blockinbound,allowoutbound", Kind::NotAllowed},
      {"advfirewall show allprofiles firewallpolicy extra", Kind::NotAllowed},
      {"advfirewall set domainprofile firewallpolicy blockinbound,blockoutbound", Kind::NotAllowed},
      {"advfirewall show allprofiles", Kind::NotAllowed},
      {"advfirewall", Kind::NotAllowed},
      {"netsh advfirewall show allprofiles firewallpolicy", Kind::NotAllowed},
      {"advfirewall reset", Kind::NotAllowed},
  });
}

TEST(FirewallWhitelistTest, ShowAndDeleteTakeExactlyOneOfTheNineNames) {
  std::vector<Case> cases;
  // Looping over the production table covers a newly added name without an edit here. It cannot
  // notice a misspelt entry in that table, but the add tests spell their names out.
  for (const char* rule : kKillSwitchRuleNames) {
    std::string name = std::string("name=") + rule;
    cases.push_back({"advfirewall firewall show rule " + name, Kind::Show});
    cases.push_back({"advfirewall firewall delete rule " + name, Kind::DeleteRule});
    // A trailing "x" catches a comparison that stops at the end of the known name.
    cases.push_back({"advfirewall firewall delete rule " + name + "x", Kind::NotAllowed});
    cases.push_back({"advfirewall firewall delete rule " + name + " dir=out", Kind::NotAllowed});
    cases.push_back({"advfirewall firewall set rule " + name, Kind::NotAllowed});
  }
  // Has the shared prefix of the real names, so matching on "QuorKillSwitch_" alone would let it
  // through.
  cases.push_back(
      {"advfirewall firewall delete rule name=QuorKillSwitch_Allow_Other", Kind::NotAllowed});
  cases.push_back(
      {"advfirewall firewall delete rule name=quorkillswitch_allow_lan", Kind::NotAllowed});
  cases.push_back({"advfirewall firewall delete rule name=", Kind::NotAllowed});
  cases.push_back({"advfirewall firewall delete rule QuorKillSwitch_Allow_LAN", Kind::NotAllowed});
  // "rules" here and "firewalls" below each add one letter to a fixed word, so the fixed words too
  // must match to their end.
  cases.push_back(
      {"advfirewall firewall delete rules name=QuorKillSwitch_Allow_LAN", Kind::NotAllowed});
  cases.push_back(
      {"advfirewall firewalls show rule name=QuorKillSwitch_Allow_LAN", Kind::NotAllowed});
  ExpectKinds(cases);
}

// Each row changes one part of an accepted command: a missing, reordered or altered head token, or
// a parameter that is absent, repeated, unknown, spelt in another case or given another value. The
// Block_All rows borrow parameter forms accepted for other rules, to show that the refusal depends
// on the name and not on the parameters.
TEST(FirewallWhitelistTest, AddNeedsItsFixedHeadAndParameters) {
  const std::string tun = " remoteip=198.18.0.0/15";
  ExpectKinds({
      {Add("QuorKillSwitch_Allow_TUN") + tun, Kind::AddRule},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN", Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=out", Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=out action=allow",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TUN"), Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=in action=allow "
       "enable=yes" +
           tun,
       Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=out action=block "
       "enable=yes" +
           tun,
       Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN action=allow dir=out "
       "enable=yes" +
           tun,
       Kind::NotAllowed},
      {"advfirewall firewall add rule name=QuorKillSwitch_Allow_TUN dir=out action=allow "
       "enable=no" +
           tun,
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TUN") + tun + tun, Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TUN") + tun + " profile=any", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TUN") + " remoteip=198.18.0.0/16", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TUN") + " RemoteIP=198.18.0.0/15", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_Other") + tun, Kind::NotAllowed},
      // Never through a request, whatever it carries.
      {Add("QuorKillSwitch_Block_All") + " remoteip=0.0.0.0/0", Kind::NotAllowed},
      {Add("QuorKillSwitch_Block_All") + " program=", Kind::NotAllowed},
      {Add("QuorKillSwitch_Block_All") + tun, Kind::NotAllowed},
  });
}

// After the fixed head, parameters may come in any order, as the DNS rows show, but the set must
// be exactly the rule's own. DNS takes bare addresses and refuses "/32", whereas the VPN rules
// require a single-host suffix: /32 for IPv4 and /128 for IPv6, so 2001:db8::7/32 is refused as a
// whole network. The App rule must carry an empty "program=", since the sweep test expects the
// client's own image path to be filled in after it.
TEST(FirewallWhitelistTest, EachRuleHasItsOwnParameters) {
  ExpectKinds({
      {Add("QuorKillSwitch_Allow_App") + " program=", Kind::AddRule},
      {Add("QuorKillSwitch_Allow_App") + " program=C:\\evil.exe", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_App") + " program=x", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_App") + " program= remoteip=1.2.3.4", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_Loopback") + " remoteip=127.0.0.0/8", Kind::AddRule},
      {Add("QuorKillSwitch_Allow_Loopback") + " remoteip=127.0.0.1/8", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_Loopback") + " remoteip=127.0.0.0/8 protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_LAN") +
           " remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_LAN") + " remoteip=10.0.0.0/8,172.16.0.0/12,192.168.0.0/16",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteip=1.1.1.1,8.8.8.8 remoteport=53 protocol=UDP",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_DNS") + " protocol=UDP remoteport=53 remoteip=1.1.1.1,8.8.8.8",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteport=53 remoteip=2001:db8::53 protocol=UDP",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteip=1.1.1.1 remoteport=53 protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteip=1.1.1.1 remoteport=5353 protocol=UDP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteip=1.1.1.1/32 remoteport=53 protocol=UDP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_DNS") + " remoteip=1.1.1.1 remoteport=53", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/32 remoteport=443 "
                                             "protocol=TCP",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=2001:db8::7/128 remoteport=443 "
                                             "protocol=TCP",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.0/24 remoteport=443 "
                                             "protocol=TCP",
       Kind::NotAllowed},
      // A valid address-list item, but not a single host.
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/320 remoteport=443 "
                                             "protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_UDP") + " remoteip=203.0.113.7/320 remoteport=51820 "
                                             "protocol=UDP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/32,203.0.113.8/32 "
                                             "remoteport=443 protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=2001:db8::7/64 remoteport=443 "
                                             "protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=2001:db8::7/32 remoteport=443 "
                                             "protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7 remoteport=443 protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/32 remoteport=443 "
                                             "protocol=UDP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/32 protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_UDP") + " remoteip=203.0.113.7/32 remoteport=51820 "
                                             "protocol=UDP",
       Kind::AddRule},
      {Add("QuorKillSwitch_Allow_VPN_UDP") + " remoteip=203.0.113.7/32 remoteport=51820 "
                                             "protocol=TCP",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_VPN_UDP") + " remoteip=203.0.113.7/32 remoteport=51820 "
                                             "protocol=udp",
       Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TunOut") + " localip=198.18.0.1/32,198.19.0.0/16", Kind::AddRule},
      {Add("QuorKillSwitch_Allow_TunOut") + " localip=fd00::1/128", Kind::AddRule},
      {Add("QuorKillSwitch_Allow_TunOut") + " localip=FCAB:1::/48", Kind::AddRule},
      {Add("QuorKillSwitch_Allow_TunOut") + " localip=198.18.0.0/14", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TunOut") + " localip=10.0.0.1/32", Kind::NotAllowed},
      {Add("QuorKillSwitch_Allow_TunOut") + " remoteip=198.18.0.1/32", Kind::NotAllowed},
  });
}

TEST(FirewallWhitelistTest, PortIsPlainDecimalFrom1To65535) {
  // The port goes last so that each row can append its digits, and head alone stands for an empty
  // port.
  const std::string head =
      Add("QuorKillSwitch_Allow_VPN_TCP") + " remoteip=203.0.113.7/32 protocol=TCP remoteport=";
  // 65536 would wrap to 0 in 16 bits and 99999 to 34463, which looks like a valid port, so the
  // range must be checked on a wider value. 99999 also shows that limiting the length to five
  // digits is not enough.
  ExpectKinds({
      {head + "1", Kind::AddRule},
      {head + "65535", Kind::AddRule},
      {head + "0", Kind::NotAllowed},
      {head + "053", Kind::NotAllowed},
      {head + "65536", Kind::NotAllowed},
      {head + "99999", Kind::NotAllowed},
      {head + "100000", Kind::NotAllowed},
      {head + "+443", Kind::NotAllowed},
      {head + "44a", Kind::NotAllowed},
      {head, Kind::NotAllowed},
  });
}

// This check looks at the form of a list, not at whether its addresses exist: 512 ones in a row
// pass, as does the prefix "/008". Every item must hold up by itself, so an empty item at the
// start, middle or end spoils the list, and so does "abc" before a good address. The last two rows
// fix the length limit at 512 characters.
TEST(FirewallWhitelistTest, AddressLists) {
  struct AddressCase {
    std::string value;
    bool valid;
  };
  const AddressCase cases[] = {
      {"1.1.1.1", true},
      {"1.1.1.1,8.8.8.8", true},
      {"10.0.0.0/8", true},
      {"10.0.0.0/008", true},
      {"2001:db8::7/128", true},
      {"::1", true},
      {"fe80::1%1", false},
      {"abc", false},
      {"abc,1.1.1.1", false},
      {"::", false},
      {"1.1.1.1/", false},
      {"1.1.1.1/1234", false},
      {"1.1.1.1,", false},
      {",1.1.1.1", false},
      {"1.1.1.1,,8.8.8.8", false},
      {"1.1.1.1/8/8", false},
      {"1.1.1.1-1.1.1.9", false},
      {"any", false},
      {"", false},
      {std::string(512, '1'), true},
      {std::string(513, '1'), false},
  };
  for (const AddressCase& c : cases)
    EXPECT_EQ(IsValidAddressList(c.value.c_str()), c.valid) << c.value;
}

TEST(FirewallWhitelistTest, TunLocalAddresses) {
  struct TunCase {
    const char* list;
    bool tun;
  };
  const TunCase cases[] = {
      {"198.18.0.1/32", true},
      {"198.19.255.0/24", true},
      {"198.18.0.0/15", true},
      {"198.18.0.0/14", false},
      {"198.18.0.0/33", false},
      {"198.20.0.1/32", false},
      {"10.0.0.1/32", false},
      {"198.18.0.1", false},
      {"fd00::1/128", true},
      {"FCAB:1::/48", true},
      {"fdab::/47", false},
      {"fd00::1/129", false},
      {"fd00::1/40", false},
      {"fe80::1/64", false},
      {"fd0::1/64", false},
      {"fd00::1", false},
      {"198.18.0.1/32,fd00::1/128", true},
      {"198.18.0.1/32,10.0.0.1/32", false},
  };
  for (const TunCase& c : cases) EXPECT_EQ(IsTunLocalAddressList(c.list), c.tun) << c.list;
}

TEST(FirewallWhitelistTest, RuleParametersDirectly) {
  // With mask 0 and null values every known name must be refused, so no rule can be added without
  // parameters.
  RuleParameterValues none = {};
  for (const char* rule : kKillSwitchRuleNames) {
    EXPECT_FALSE(CheckRuleParameters(rule, 0, none)) << rule;
  }
  // The mask has one bit per member in declaration order, lowest first. Only the fifth member is
  // set here, giving 1 << 4 = 16.
  RuleParameterValues app = {nullptr, nullptr, nullptr, nullptr, ""};
  EXPECT_TRUE(CheckRuleParameters("QuorKillSwitch_Allow_App", 16, app));
  EXPECT_FALSE(CheckRuleParameters("QuorKillSwitch_Block_All", 16, app));
  EXPECT_FALSE(CheckRuleParameters("QuorKillSwitch_Allow_Other", 16, app));
  // The mask must match exactly even when the values would pass.
  RuleParameterValues vpn = {"203.0.113.7/32", nullptr, "443", "TCP", ""};
  // 13 is 1 + 4 + 8, the first, third and fourth members. It passes although the fifth is
  // non-null, so the mask and not the pointers says which parameters were given. Adding 16 for
  // that fifth member makes 29, which is refused with the same values.
  EXPECT_TRUE(CheckRuleParameters("QuorKillSwitch_Allow_VPN_TCP", 13, vpn));
  EXPECT_FALSE(CheckRuleParameters("QuorKillSwitch_Allow_VPN_TCP", 29, vpn));
  // Ends in "/32" but has no address before it, so testing the suffix alone would accept it.
  RuleParameterValues vpn_bare_suffix = {"/32", nullptr, "443", "TCP", nullptr};
  EXPECT_FALSE(CheckRuleParameters("QuorKillSwitch_Allow_VPN_TCP", 13, vpn_bare_suffix));
}

TEST(FirewallWhitelistTest, KindNames) {
  EXPECT_STREQ(FirewallCommandKindName(Kind::NotAllowed), "NotAllowed");
  EXPECT_STREQ(FirewallCommandKindName(Kind::Show), "Show");
  EXPECT_STREQ(FirewallCommandKindName(Kind::DeleteRule), "DeleteRule");
  EXPECT_STREQ(FirewallCommandKindName(Kind::AddRule), "AddRule");
  EXPECT_STREQ(FirewallCommandKindName(Kind::BlockOutbound), "BlockOutbound");
  EXPECT_STREQ(FirewallCommandKindName(Kind::AllowOutbound), "AllowOutbound");
  // A value that matches no named kind reads as the refusing one, never as a permitted command.
  EXPECT_STREQ(FirewallCommandKindName(static_cast<Kind>(9)), "NotAllowed");
}

}  // namespace
}  // namespace quor
