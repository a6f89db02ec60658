/*
 * Checks which SIDs IsTrustedPrincipal accepts, using a fake account database in place of Windows.
 * Each test registers accounts and local group memberships, asks for a verdict, and often counts
 * the system calls made on the way. Three fixed SIDs are settled without any call. Other SIDs must
 * resolve to a user account whose local groups include Administrators, under whatever name that
 * group has on the machine, and any failure along that path means untrusted.
 */
#include "trust/principal.h"

#include "os/security.h"
#include "support/fake_security.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::Each;

class PrincipalTest : public fake::FakeOsTest {
 protected:
  // The bytes stay in a named local because SidBytes is given a pointer into them, which has to
  // remain valid until the verdict is returned.
  static bool Trusted(const std::string& sid_text) {
    std::string sid = fake::Sid(sid_text);
    return IsTrustedPrincipal(SidBytes{reinterpret_cast<const uint8_t*>(sid.data()), sid.size()});
  }
  const std::string bob_ = "S-1-5-21-7-8-9-1001";
  // bob exists as a user in every test but belongs to no group until the test adds one.
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddAccount(fake::Sid(bob_), u"PC", u"bob", os::kSidTypeUser);
  }
};

TEST_F(PrincipalTest, AdministratorsSystemAndTrustedInstallerNeedNoLookup) {
  EXPECT_TRUE(Trusted(fake::kAdministrators));
  EXPECT_TRUE(Trusted(fake::kLocalSystem));
  EXPECT_TRUE(Trusted(fake::kTrustedInstaller));
  EXPECT_EQ(fake::CallCount("LookupAccountSidW"), 0);
  EXPECT_EQ(fake::CallCount("NetUserGetLocalGroups"), 0);
}

TEST_F(PrincipalTest, UserAccountsCountOnlyAsMembersOfAdministrators) {
  EXPECT_FALSE(Trusted(bob_));
  fake::AddMembership(u"PC\\bob", u"Users");
  EXPECT_FALSE(Trusted(bob_));
  fake::AddMembership(u"pc\\BOB", u"administrators");
  EXPECT_TRUE(Trusted(bob_));
  EXPECT_THAT(fake::LocalGroupQueryFlags(), Each(os::kLgIncludeIndirect));
  // Each() also matches an empty list, so the count is what proves that all three verdicts for bob
  // ran a group query.
  EXPECT_EQ(fake::LocalGroupQueryFlags().size(), 3u);
}

// bob is never made a direct member of Administrators; the verdict depends on following three
// links whose names differ in case.
TEST_F(PrincipalTest, MembershipThroughNestedGroupsCounts) {
  fake::AddMembership(u"PC\\bob", u"CORP\\IT Staff");
  fake::AddMembership(u"corp\\it staff", u"CORP\\Server Admins");
  fake::AddMembership(u"CORP\\Server Admins", u"Administrators");
  EXPECT_TRUE(Trusted(bob_));
}

// The group really is listed in Administrators, yet the account type rules it out before any
// membership query is made.
TEST_F(PrincipalTest, GroupsAndOtherAccountTypesAreNeverTestedForMembership) {
  const std::string group = "S-1-5-21-7-8-9-512";
  fake::AddAccount(fake::Sid(group), u"CORP", u"Domain Admins", os::kSidTypeGroup);
  fake::AddMembership(u"CORP\\Domain Admins", u"Administrators");
  EXPECT_FALSE(Trusted(group));
  EXPECT_FALSE(Trusted(fake::kUsers));
  EXPECT_FALSE(Trusted(fake::kEveryone));
  EXPECT_EQ(fake::CallCount("NetUserGetLocalGroups"), 0);
}

// Once the Administrators SID resolves to a German name, membership in a group called
// "Administrators" no longer counts.
TEST_F(PrincipalTest, TheAdministratorsGroupIsFoundByItsLocalName) {
  fake::AddAccount(fake::Sid(fake::kAdministrators), u"VORDEFINIERT", u"Administratoren",
                   os::kSidTypeAlias);
  fake::AddMembership(u"PC\\bob", u"Administrators");
  EXPECT_FALSE(Trusted(bob_));
  fake::AddMembership(u"PC\\bob", u"ADMINISTRATOREN");
  EXPECT_TRUE(Trusted(bob_));
}

TEST_F(PrincipalTest, EveryFailedLookupOrQueryIsUntrusted) {
  fake::AddMembership(u"PC\\bob", u"Administrators");
  // bob has to be trusted at this point, or the refusals below would not show that the failures
  // caused them.
  ASSERT_TRUE(Trusted(bob_));

  EXPECT_FALSE(Trusted("S-1-5-21-7-8-9-1404")) << "a SID that resolves to no account";
  fake::FailCall("LookupAccountSidW", 1, 1332);
  EXPECT_FALSE(Trusted(bob_)) << "the Administrators group name cannot be looked up";
  // The group name is looked up first and the account second, so failing call 2 hits the account
  // lookup.
  fake::FailCall("LookupAccountSidW", 2, 1332);
  EXPECT_FALSE(Trusted(bob_)) << "the account cannot be looked up";
  fake::FailCall("NetUserGetLocalGroups", 1, 2221);
  EXPECT_FALSE(Trusted(bob_)) << "the group query fails";

  fake::AddAccount(fake::Sid(bob_), u"PC", std::u16string(256, u'b'), os::kSidTypeUser);
  EXPECT_FALSE(Trusted(bob_)) << "a name longer than its buffer";

  const uint8_t invalid[] = {2, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};
  EXPECT_FALSE(IsTrustedPrincipal(SidBytes{invalid, sizeof invalid}));
  EXPECT_FALSE(IsTrustedPrincipal(SidBytes{}));
}

}  // namespace
}  // namespace quor
