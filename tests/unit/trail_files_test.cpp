#include "trust/trail_files.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fake_files.h"
#include "support/fake_security.h"
#include "support/fake_test.h"
#include "trust/trust_explanation.h"

namespace quor {
namespace {

const std::u16string kData = std::u16string(fake::kProductFolder) + u"\\data";
const char kAdminAccount[] = "S-1-5-21-1-2-3-500";  // an individual administrator
const char kUserSid[] = "S-1-5-21-1-2-3-1001";

using TrailFilesTest = fake::FakeOsTest;

TEST_F(TrailFilesTest, ADataFolderPassesOnlyWhenNobodyButTrustedPrincipalsMayRead) {
  using fake::Allow;
  const std::string sy = Allow(fake::kLocalSystem, fake::kFullControl, 0x3);
  const std::string ba = Allow(fake::kAdministrators, fake::kFullControl, 0x3);
  struct Case {
    const char* name;
    std::string dacl;
    bool trusted;
    std::string why;  // the explanation's words for a refusal
  } cases[] = {
      {"as the service makes it", fake::Acl({sy, ba}), true, ""},
      {"and TrustedInstaller",
       fake::Acl({sy, ba,
                  Allow("S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
                        fake::kFullControl)}),
       true, ""},
      {"an administrator's own account reading",
       fake::Acl({sy, ba, Allow(kAdminAccount, fake::kReadAndExecute)}), true, ""},
      {"Users read, as under Program Files",
       fake::Acl({sy, ba, Allow(fake::kUsers, fake::kReadAndExecute, 0x3)}), false,
       "ACE 2 grants S-1-5-32-545 (BUILTIN\\Users) FILE_READ_DATA (0x00000001)"},
      {"Everyone as Wine gives 0755", fake::Acl({sy, Allow(fake::kEveryone, 0x1200a9)}), false,
       "FILE_READ_DATA"},
      {"Authenticated Users listing only",
       fake::Acl({sy, ba, Allow(fake::kAuthenticatedUsers, 0x1)}), false, "FILE_READ_DATA"},
      {"a user through GENERIC_READ", fake::Acl({sy, ba, Allow(kUserSid, 0x80000000)}), false,
       "GENERIC_READ"},
      {"a user through GENERIC_ALL", fake::Acl({sy, ba, Allow(kUserSid, 0x10000000)}), false,
       "GENERIC_ALL"},
      {"a user through MAXIMUM_ALLOWED", fake::Acl({sy, ba, Allow(kUserSid, 0x2000000)}), false,
       "MAXIMUM_ALLOWED"},
      {"Users with attributes only", fake::Acl({sy, ba, Allow(fake::kUsers, 0x100080)}), true, ""},
      {"Users read, inherit-only",
       fake::Acl({sy, ba, Allow(fake::kUsers, fake::kReadAndExecute, 0x0B)}), true, ""},
      {"CREATOR OWNER read", fake::Acl({sy, ba, Allow(fake::kCreatorOwner, fake::kReadAndExecute)}),
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::AddInstalledLayout();
    fake::AddAccount(fake::Sid(kAdminAccount), u"PC", u"admin", 1);  // SidTypeUser
    fake::AddMembership(u"PC\\admin", u"Administrators");
    fake::AddFolder(kData).dacl = c.dacl;
    TrustReason why;
    EXPECT_EQ(IsTrailPathTrusted(kData.c_str(), true, &why), c.trusted);
    if (!c.trusted) {
      EXPECT_EQ(why.fault, TrustFault::UntrustedAce);
      EXPECT_NE(ExplainTrust(why, true).find(c.why), std::string::npos) << ExplainTrust(why, true);
    }
  }
  // The change rule still holds first: a folder Users may write is refused as before.
  fake::Reset();
  fake::AddInstalledLayout();
  fake::AddFolder(kData).dacl = fake::Acl({Allow(fake::kUsers, fake::kModify)});
  TrustReason why;
  EXPECT_FALSE(IsTrailPathTrusted(kData.c_str(), true, &why));
  EXPECT_NE(ExplainTrust(why, true).find("FILE_WRITE_DATA"), std::string::npos);
}

}  // namespace
}  // namespace quor
