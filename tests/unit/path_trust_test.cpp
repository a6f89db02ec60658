/*
 * Runs IsPathTrusted against fake files, accounts and security data and compares the fault it
 * reports. SetUp creates a folder and a file that pass as they stand, so a test changes only the
 * owner, DACL or reparse data it wants judged. Most checks go through Fault, which asks twice,
 * with and without a reason; tests that inject a failure or read further TrustReason fields call
 * IsPathTrusted themselves.
 */
#include "trust/path_trust.h"

#include "os/security.h"
#include "support/fake_files.h"
#include "support/fake_security.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using fake::Acl;
using fake::Allow;

constexpr char16_t kFolder[] = u"C:\\Program Files\\QUOR";
constexpr char16_t kFile[] = u"C:\\Program Files\\QUOR\\quor.exe";
const std::string kBob = "S-1-5-21-7-8-9-1001";

class PathTrustTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddFolder(kFolder);
    fake::AddFile(kFile);
    // Bob starts as a plain user with no group membership, so a test that wants him to be an
    // administrator must add that itself.
    fake::AddAccount(fake::Sid(kBob), u"PC", u"bob", os::kSidTypeUser);
  }
  static TrustFault Fault(const char16_t* path, bool directory,
                          TrustMode mode = TrustMode::Object) {
    TrustReason reason;
    bool trusted = IsPathTrusted(path, directory, mode, &reason);
    EXPECT_EQ(trusted, reason.fault == TrustFault::None);
    // The second run passes no reason. A failure injected for one call would hit only the first
    // run and make the two verdicts differ, so such tests can't use Fault.
    EXPECT_EQ(trusted, IsPathTrusted(path, directory, mode)) << "verdict differs without a reason";
    return reason.fault;
  }
};

TEST_F(PathTrustTest, TrustedFileAndFolderOfTheExpectedKind) {
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None);
  EXPECT_EQ(Fault(kFile, false), TrustFault::None);
  EXPECT_EQ(Fault(kFolder, false), TrustFault::WrongKind);
  EXPECT_EQ(Fault(kFile, true), TrustFault::WrongKind);
  EXPECT_EQ(Fault(u"C:\\Program Files\\QUOR\\absent.exe", false), TrustFault::Missing);
  EXPECT_EQ(Fault(u"C:\\Absent\\quor.exe", false), TrustFault::Missing);
}

TEST_F(PathTrustTest, LinksAreUntrustedHoweverTheyAreSecured) {
  fake::AddFolder(u"D:\\Real");
  fake::AddJunction(u"C:\\Program Files\\QUOR\\app", u"D:\\Real");
  // The link's target is kFile, which passes on its own, so the fault can only come from the link
  // itself.
  fake::AddSymlink(u"C:\\Program Files\\QUOR\\link.exe", kFile, false);
  TrustReason reason;
  EXPECT_FALSE(IsPathTrusted(u"C:\\Program Files\\QUOR\\app", true, TrustMode::Object, &reason));
  EXPECT_EQ(reason.fault, TrustFault::ReparsePoint);
  EXPECT_EQ(reason.reparseTag, fake::kReparseTagMountPoint);
  EXPECT_EQ(Fault(u"C:\\Program Files\\QUOR\\link.exe", false), TrustFault::ReparsePoint);

  // The count starts here: the next FindFirstFileW call fails with error 5. An unreadable tag
  // still means untrusted, but under its own fault.
  fake::FailCall("FindFirstFileW", 1, 5);
  EXPECT_FALSE(IsPathTrusted(u"C:\\Program Files\\QUOR\\app", true, TrustMode::Object, &reason));
  EXPECT_EQ(reason.fault, TrustFault::ReparseTagUnreadable);
}

TEST_F(PathTrustTest, WofCompressedFilesAreJudgedByOwnerAndDacl) {
  fake::FileNode* file = fake::Node(kFile);
  file->attributes |= 0x400;
  // With this tag the file is not refused as a link. The check goes on to its security, which is
  // why the DACL set below changes the verdict.
  file->reparseTag = kIoReparseTagWof;
  EXPECT_EQ(Fault(kFile, false), TrustFault::None);
  file->dacl = Acl({Allow(fake::kUsers, fake::kModify)});
  EXPECT_EQ(Fault(kFile, false), TrustFault::UntrustedAce);
}

TEST_F(PathTrustTest, OwnerAndDaclPresenceDecideBeforeAnyAce) {
  fake::FileNode* folder = fake::Node(kFolder);
  folder->dacl = Acl({});
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None) << "an empty DACL grants nothing";
  // No DACL at all is the opposite of the empty one above: Windows then grants everyone full
  // access.
  folder->dacl.reset();
  EXPECT_EQ(Fault(kFolder, true), TrustFault::NullDacl);
  // The DACL is restored first, so that the absent owner is the only thing left to report.
  folder->dacl = fake::TrustedDacl();
  folder->owner.reset();
  EXPECT_EQ(Fault(kFolder, true), TrustFault::NoOwner);
  folder->owner = fake::Sid(fake::kTrustedInstaller);
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None);
  folder->owner = fake::Sid(fake::kLocalSystem);
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None);

  fake::FailCall("GetNamedSecurityInfoW", 1, 5);
  TrustReason reason;
  EXPECT_FALSE(IsPathTrusted(kFolder, true, TrustMode::Object, &reason));
  EXPECT_EQ(reason.fault, TrustFault::SecurityUnreadable);
  EXPECT_EQ(reason.error, 5u);
}

TEST_F(PathTrustTest, AUserOwnerIsTrustedOnlyAsAnAdministrator) {
  fake::FileNode* folder = fake::Node(kFolder);
  folder->owner = fake::Sid(kBob);
  TrustReason reason;
  EXPECT_FALSE(IsPathTrusted(kFolder, true, TrustMode::Object, &reason));
  EXPECT_EQ(reason.fault, TrustFault::UntrustedOwner);
  // A binary SID can contain zero bytes, so the comparison uses sidSize and not a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reason.sid), reason.sidSize),
            fake::Sid(kBob));

  // Bob reaches Administrators in two steps, through Helpdesk, so this passes only if nested
  // membership counts. The folder itself is unchanged.
  fake::AddMembership(u"PC\\bob", u"CORP\\Helpdesk");
  fake::AddMembership(u"CORP\\Helpdesk", u"Administrators");
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None);
}

TEST_F(PathTrustTest, DangerousAcesForUntrustedPrincipalsAreReportedWithTheirRights) {
  const std::string admin_group = "S-1-5-21-7-8-9-512";
  fake::AddAccount(fake::Sid(admin_group), u"CORP", u"Domain Admins", os::kSidTypeGroup);
  fake::AddMembership(u"CORP\\Domain Admins", u"Administrators");
  fake::FileNode* folder = fake::Node(kFolder);

  folder->dacl = Acl({Allow(fake::kAdministrators, fake::kFullControl),
                      Allow(fake::kAuthenticatedUsers, fake::kModify)});
  TrustReason reason;
  EXPECT_FALSE(IsPathTrusted(kFolder, true, TrustMode::Object, &reason));
  EXPECT_EQ(reason.fault, TrustFault::UntrustedAce);
  // The index counts from zero: entry 0, for Administrators, is passed over and entry 1 is
  // reported. aceMask holds the whole mask of that entry, dangerousRights only the part that
  // counts against it.
  EXPECT_EQ(reason.dacl.aceIndex, 1u);
  EXPECT_EQ(reason.dacl.aceMask, fake::kModify);
  EXPECT_EQ(reason.dangerousRights, fake::kModify & 0x520D0146u);
  EXPECT_EQ(reason.dacl.sid.data, nullptr) << "no pointer into a freed descriptor";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reason.sid), reason.sidSize),
            fake::Sid(fake::kAuthenticatedUsers));
  EXPECT_EQ(Fault(kFolder, true, TrustMode::Ancestor), TrustFault::UntrustedAce);
  // The same entry that fails a folder as Object or Ancestor is tolerated on a drive root.
  EXPECT_EQ(Fault(kFolder, true, TrustMode::DriveRoot), TrustFault::None);

  // Membership in Administrators, which cleared Bob as an owner, does not clear a group named in
  // an entry.
  folder->dacl = Acl({Allow(admin_group, fake::kModify)});
  EXPECT_EQ(Fault(kFolder, true), TrustFault::UntrustedAce) << "a group of administrators";
  folder->dacl = Acl({Allow("S-1-5-21-7-8-9-1404", fake::kModify)});
  EXPECT_EQ(Fault(kFolder, true), TrustFault::UntrustedAce) << "a SID that no longer resolves";
  // The entry names Administrators, so its form and not its principal causes the fault.
  folder->dacl =
      Acl({fake::ObjectAce(5, 0, fake::kModify, 0x3, 1, fake::Sid(fake::kAdministrators))});
  EXPECT_EQ(Fault(kFolder, true), TrustFault::MalformedDacl);
}

TEST_F(PathTrustTest, CheapTestsComeBeforeAnyAccountLookup) {
  fake::Node(kFolder)->dacl = Acl({Allow(fake::kEveryone, fake::kReadAndExecute),
                                   Allow(fake::kCreatorOwner, fake::kFullControl),
                                   Allow(fake::kAdministrators, fake::kFullControl),
                                   Allow(fake::kLocalSystem, fake::kFullControl)});
  EXPECT_EQ(Fault(kFolder, true), TrustFault::None);
  // Zero covers both runs inside Fault: read access for Everyone and full control for the other
  // three are settled without resolving a name.
  EXPECT_EQ(fake::CallCount("LookupAccountSidW"), 0);
}

}  // namespace
}  // namespace quor
