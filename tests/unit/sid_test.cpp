/*
 * Checks how binary SIDs are validated, compared and turned into text. The fake support code
 * builds SIDs from their text form, and the tests then damage single bytes or lengths, so that
 * each check fails for one known reason.
 */
#include "trust/sid.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_security.h"

namespace quor {
namespace {

std::string Text(SidBytes sid) {
  SidText text;
  EXPECT_TRUE(FormatSid(sid, &text));
  return text.c_str();
}

TEST(SidTest, WellKnownTablesAreTheSidsTheyName) {
  EXPECT_EQ(Text(WellKnown(kAdministratorsSid)), "S-1-5-32-544");
  EXPECT_EQ(Text(WellKnown(kLocalSystemSid)), "S-1-5-18");
  EXPECT_EQ(Text(WellKnown(kCreatorOwnerSid)), "S-1-3-0");
  EXPECT_EQ(Text(WellKnown(kCreatorGroupSid)), "S-1-3-1");
  EXPECT_EQ(Text(WellKnown(kOwnerRightsSid)), "S-1-3-4");
  EXPECT_EQ(Text(WellKnown(kTrustedInstallerSid)), kTrustedInstallerSidText);
}

TEST(SidTest, ValidityNeedsRevisionOneAndEveryByteInside) {
  const std::string users = fake::Sid("S-1-5-32-545");
  // The view does not own its bytes. A temporary such as users + "tail" lives just long enough, to
  // the end of the expression that uses it.
  auto bytes = [](const std::string& s, std::size_t available) {
    return SidBytes{reinterpret_cast<const uint8_t*>(s.data()), available};
  };
  EXPECT_TRUE(IsValidSid(bytes(users, users.size())));
  EXPECT_TRUE(IsValidSid(bytes(users + "tail", users.size() + 4)));
  EXPECT_FALSE(IsValidSid(bytes(users, users.size() - 1)));
  // Seven bytes end inside the fixed 8-byte header, before any sub-authority.
  EXPECT_FALSE(IsValidSid(bytes(users, 7)));
  EXPECT_FALSE(IsValidSid(SidBytes{nullptr, 68}));

  std::string revision_two = users;
  revision_two[0] = 2;
  EXPECT_FALSE(IsValidSid(bytes(revision_two, revision_two.size())));

  std::string sixteen = fake::Sid("S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15");
  EXPECT_TRUE(IsValidSid(bytes(sixteen, sixteen.size())));
  // Byte 1 is the sub-authority count and 15 is its maximum. The four bytes added next make the
  // length right for 16 (8 + 16 * 4 = 72), so only the count can be refused.
  sixteen[1] = 16;
  sixteen += "0000";
  EXPECT_FALSE(IsValidSid(bytes(sixteen, sixteen.size())));
}

TEST(SidTest, EqualityIsByteForByteOverTheSidLength) {
  const std::string a = fake::Sid("S-1-5-21-1-2-3-1001");
  const std::string b = fake::Sid("S-1-5-21-1-2-3-1002");
  auto view = [](const std::string& s) {
    return SidBytes{reinterpret_cast<const uint8_t*>(s.data()), s.size()};
  };
  EXPECT_TRUE(SidEquals(view(a), view(a + "x")));
  EXPECT_FALSE(SidEquals(view(a), view(b)));
  EXPECT_FALSE(SidEquals(view(fake::Sid("S-1-5-21")), view(fake::Sid("S-1-5-21-0"))));
}

TEST(SidTest, LargeAuthoritiesAreFormattedInHexadecimal) {
  std::string sid = fake::Sid("S-1-0-7");
  // Byte 2 is the highest of the six big-endian authority bytes.
  sid[2] = 0x01;  // authority 2^40
  SidText text;
  ASSERT_TRUE(FormatSid(SidBytes{reinterpret_cast<const uint8_t*>(sid.data()), sid.size()}, &text));
  EXPECT_STREQ(text.c_str(), "S-1-0x010000000000-7");
}

}  // namespace
}  // namespace quor
