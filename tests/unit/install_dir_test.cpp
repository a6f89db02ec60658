/*
 * Runs the two install-folder modes against a fake Windows with its own folders, access lists,
 * drives and failing calls. A test first shapes that world, then the fixture's Check or Create
 * sets the command line, calls the mode and verifies what it prints. Check gives a reason for each
 * refusal, while creation answers through its exit code and the folders it leaves. Captured output
 * adds up during a test and Create expects it to be empty, so a refused Check must not come before
 * a Create. Some tests call the dispatcher or the ancestor walk directly.
 */
#include "trust/install_dir.h"

#include <cstring>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "support/fake_command_line.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_test.h"
#include "trust/path_trust.h"

namespace quor {
namespace {

constexpr char kPath[] = "path: the folder path is missing or too long\n";
constexpr char kSyntax[] =
    "path: choose a folder on a local drive, not a drive root or network path\n";
constexpr char kDrive[] = "drive: the drive is removable, network or optical\n";
constexpr char kAcl[] = "acl: the file system has no access control (FAT/exFAT)\n";
constexpr char kProfile[] = "profile: folders inside user profiles can be changed by that user\n";
constexpr char kSystem[] = "system: the Windows folder is reserved for the system\n";
constexpr char kParent[] =
    "parent: a folder above it can be renamed or changed by non-administrators\n";
constexpr char kExisting[] =
    "existing: the folder already exists with other files or access rights\n";

const std::string kBob = "S-1-5-21-7-8-9-1001";

class InstallDirTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddFolder(u"C:\\Users\\bob");
    fake::AddFolder(u"C:\\Windows");
    fake::AddFolder(u"D:\\");
  }
  // The modes take no parameters and read the folder from the process command line, so it has to
  // be set before they are called. The mode text is widened character by character, which works
  // because it is ASCII.
  static void Arguments(const char* mode, const std::u16string& folder) {
    fake::SetCommandLine(
        {fake::kDefaultModulePath, std::u16string(mode, mode + std::strlen(mode)), folder});
  }
  // Runs the check on `folder`; returns what it printed, and expects the exit code to match.
  static std::string Check(const std::u16string& folder) {
    Arguments("--check-install-dir", folder);
    // Earlier checks in the same test may have printed already, so only the text added by this
    // call is returned.
    std::size_t before = fake::StdoutText().size();
    int code = CheckInstallDir();
    std::string printed = fake::StdoutText().substr(before);
    EXPECT_EQ(code, printed.empty() ? 0 : 1) << printed;
    EXPECT_EQ(fake::StderrText(), "");
    return printed;
  }
  // Creation must stay silent even when it refuses, unlike the check.
  static int Create(const std::u16string& folder) {
    Arguments("--create-install-dir", folder);
    int code = CreateInstallDir();
    EXPECT_EQ(fake::StdoutText(), "");
    EXPECT_EQ(fake::StderrText(), "");
    return code;
  }
  // Modify for ordinary users is what makes an object untrusted in these tests.
  static std::string UsersModify() {
    return fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                      fake::Allow(fake::kUsers, fake::kModify)});
  }
};

TEST_F(InstallDirTest, TheFolderArgumentMustBeThereAndFit) {
  fake::SetCommandLine({fake::kDefaultModulePath, u"--check-install-dir"});
  EXPECT_EQ(CheckInstallDir(), 1);
  // One folder too many is refused like a missing one; both lines are then compared together.
  fake::SetCommandLine({fake::kDefaultModulePath, u"--check-install-dir", u"C:\\A", u"C:\\B"});
  EXPECT_EQ(CheckInstallDir(), 1);
  EXPECT_EQ(fake::StdoutText(), std::string(kPath) + kPath);

  // 3 + 257 = 260 units don't fit and give the path line. With 259 the argument is read, and the
  // syntax rule then refuses it for being longer than 159 units.
  EXPECT_EQ(Check(u"C:\\" + std::u16string(257, u'a')), kPath) << "260 units";
  EXPECT_EQ(Check(u"C:\\" + std::u16string(256, u'a')), kSyntax) << "259 units";
  fake::FailCall("CommandLineToArgvW", 1, 8);
  EXPECT_EQ(Check(u"C:\\Apps"), kPath);
}

TEST_F(InstallDirTest, EachRefusalPrintsItsOneLineInOrder) {
  fake::AddFolder(u"E:\\");
  fake::AddFolder(u"F:\\");
  fake::AddFolder(u"G:\\");
  fake::AddFolder(u"H:\\");
  fake::SetDriveType(u'E', fake::kDriveRemovable);
  fake::SetDriveType(u'F', fake::kDriveRemote);
  fake::SetDriveType(u'G', fake::kDriveCdRom);
  fake::SetVolumeFlags(u'H', fake::kFatVolumeFlags);
  fake::AddFolder(u"C:\\Apps\\Open").dacl = UsersModify();
  // K: is not set up at all and is refused like a remote drive. Open\Missing doesn't exist, so the
  // rights on Open decide. C:\UsersData and C:\WindowsClient merely begin like a reserved folder
  // and pass.
  struct Case {
    std::u16string folder;
    const char* printed;
  } cases[] = {
      {u"C:\\", kSyntax},
      {u"C:\\\\\\", kSyntax},
      {u"\\\\server\\share\\QUOR", kSyntax},
      {u"QUOR", kSyntax},
      {u"E:\\QUOR", kDrive},
      {u"F:\\QUOR", kDrive},
      {u"G:\\QUOR", kDrive},
      {u"K:\\QUOR", kDrive},
      {u"H:\\QUOR", kAcl},
      {u"C:\\Users", kProfile},
      {u"C:\\Users\\", kProfile},
      {u"c:\\users\\bob\\Client", kProfile},
      {u"C:\\Windows\\Client", kSystem},
      {u"C:\\Apps\\Open\\Client", kParent},
      {u"C:\\Apps\\Open\\Missing\\Client", kParent},
      {u"C:\\UsersData\\Client", ""},
      {u"C:\\WindowsClient", ""},
      {u"D:\\Missing\\Deeper\\Client", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.folder), c.printed) << std::string(c.folder.begin(), c.folder.end());
  }
  // When the volume can't be queried, the check assumes there is no access control and refuses.
  fake::FailCall("GetVolumeInformationW", 1, 5);
  EXPECT_EQ(Check(u"D:\\QUOR"), kAcl);
}

TEST_F(InstallDirTest, KnownFoldersThatCannotBeObtainedAreNotTested) {
  // Without a known location there is nothing to compare with, so these paths, refused in the
  // default setup, go through.
  fake::SetKnownFolder(os::KnownFolder::UserProfiles, std::nullopt);
  fake::SetKnownFolder(os::KnownFolder::Windows, std::nullopt);
  EXPECT_EQ(Check(u"C:\\Users\\Client"), "");
  EXPECT_EQ(Check(u"C:\\Windows\\Client"), "");
}

TEST_F(InstallDirTest, TheDriveRootIsJudgedByItsOwnLooserRights) {
  // On the drive root, Modify for ordinary users is tolerated, although it gets a folder further
  // down refused; the single right 0x40 is not.
  fake::Node(u"D:\\")->dacl = fake::Acl({fake::Allow(fake::kAuthenticatedUsers, fake::kModify)});
  EXPECT_EQ(Check(u"D:\\QUOR"), "");
  fake::Node(u"D:\\")->dacl = fake::Acl({fake::Allow(fake::kAuthenticatedUsers, 0x40)});
  EXPECT_EQ(Check(u"D:\\QUOR"), kParent);
}

TEST_F(InstallDirTest, AnExistingFolderMustBeEmptyOrATrustedInstallation) {
  // An empty folder passes even with a foreign owner, because creation replaces it with a new one.
  fake::AddFolder(u"D:\\Empty").owner = fake::Sid(kBob);
  fake::AddFolder(u"D:\\Real");
  fake::AddJunction(u"D:\\Junction", u"D:\\Real");
  fake::AddFile(u"D:\\File");
  fake::AddFile(u"D:\\Other\\notes.txt");
  fake::AddFile(u"D:\\Installed\\quor.exe");
  fake::AddFile(u"D:\\Unsafe\\quor.exe");
  fake::Node(u"D:\\Unsafe\\quor.exe")->dacl = UsersModify();
  fake::AddFolder(u"D:\\UnsafeFolder");
  fake::AddFile(u"D:\\UnsafeFolder\\quor.exe");
  // The program file is fine here; the owner of the folder itself causes the refusal.
  fake::Node(u"D:\\UnsafeFolder")->owner = fake::Sid(kBob);

  EXPECT_EQ(Check(u"D:\\Missing"), "");
  EXPECT_EQ(Check(u"D:\\Empty"), "");
  EXPECT_EQ(Check(u"D:\\Installed"), "");
  EXPECT_EQ(Check(u"D:\\Junction"), kExisting);
  EXPECT_EQ(Check(u"D:\\File"), kExisting);
  EXPECT_EQ(Check(u"D:\\Other"), kExisting);
  EXPECT_EQ(Check(u"D:\\Unsafe"), kExisting);
  EXPECT_EQ(Check(u"D:\\UnsafeFolder"), kExisting);
  EXPECT_FALSE(fake::Exists(u"D:\\Missing")) << "the check creates nothing";
}

TEST_F(InstallDirTest, AListingThatBreaksOffDoesNotProveEmptiness) {
  fake::AddFolder(u"D:\\Odd");
  // The listing opens normally and fails on its next step. Just a regular end proves emptiness;
  // otherwise files not yet seen would be taken for none.
  fake::FailCall("FindNextFileW", 1, 5);
  EXPECT_EQ(Check(u"D:\\Odd"), kExisting);
  EXPECT_TRUE(IsDirectoryEmpty(u"D:\\Odd")) << "a full listing does";
}

TEST_F(InstallDirTest, CreationMakesEveryMissingLevelWithTheRequiredDescriptor) {
  fake::AddFolder(u"D:\\A");
  ASSERT_EQ(Create(u"D:\\A\\B\\C\\"), 0);
  for (const char16_t* made : {u"D:\\A\\B", u"D:\\A\\B\\C"}) {
    fake::FileNode* node = fake::Node(made);
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->createdWithSddl, kInstallDirSddl);
    EXPECT_EQ(*node->owner, fake::Sid(fake::kAdministrators));
    // The list is compared as a whole, so an additional entry, a changed flag or another order
    // fails the test.
    EXPECT_EQ(*node->dacl, fake::Acl({fake::Allow(fake::kLocalSystem, fake::kFullControl, 0x3),
                                      fake::Allow(fake::kAdministrators, fake::kFullControl, 0x3),
                                      fake::Allow(fake::kUsers, fake::kReadAndExecute, 0x3)}));
    EXPECT_TRUE(IsPathTrusted(made, true, TrustMode::Object));
  }
  EXPECT_TRUE(fake::Node(u"D:\\A")->createdWithSddl.empty());
  EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
}

TEST_F(InstallDirTest, CreationRefusesWhatTheCheckRefusesAboutThePath) {
  fake::AddFolder(u"D:\\Open").dacl = UsersModify();
  fake::AddFolder(u"D:\\Real");
  fake::AddJunction(u"D:\\Junction", u"D:\\Real");
  fake::AddFile(u"D:\\File");
  fake::AddFile(u"D:\\Other\\notes.txt");
  fake::Node(u"D:\\Other")->owner = fake::Sid(kBob);
  EXPECT_EQ(Create(u"D:\\"), 1);
  EXPECT_EQ(Create(u"\\\\server\\share\\QUOR"), 1);
  EXPECT_EQ(Create(u"D:\\Open\\B\\C"), 1);
  EXPECT_FALSE(fake::Exists(u"D:\\Open\\B"));
  EXPECT_EQ(Create(u"D:\\Junction"), 1);
  EXPECT_EQ(Create(u"D:\\File"), 1);
  EXPECT_EQ(Create(u"D:\\File\\Below"), 1);
  EXPECT_EQ(Create(u"D:\\Other"), 1);
  EXPECT_TRUE(fake::Exists(u"D:\\Other\\notes.txt"));
  fake::SetCommandLine({fake::kDefaultModulePath, u"--create-install-dir"});
  EXPECT_EQ(CreateInstallDir(), 1);
  // The count covers the whole test: each refusal above came before the first attempt to make a
  // folder, so no half-made path is left.
  EXPECT_EQ(fake::CallCount("CreateDirectoryW"), 0);
}

TEST_F(InstallDirTest, AnEmptyFolderIsRecreatedAndAnInstallationLeftAlone) {
  fake::AddFolder(u"D:\\Empty").owner = fake::Sid(kBob);
  ASSERT_EQ(Create(u"D:\\Empty"), 0);
  // The old folder had no creation descriptor, so its presence shows that a new folder took the
  // place of the one with the foreign owner.
  EXPECT_EQ(fake::Node(u"D:\\Empty")->createdWithSddl, kInstallDirSddl);
  EXPECT_EQ(*fake::Node(u"D:\\Empty")->owner, fake::Sid(fake::kAdministrators));

  fake::AddFile(u"D:\\Installed\\quor.exe");
  // A trusted installation counts as success without being changed, so the mode can be run on it
  // again.
  EXPECT_EQ(Create(u"D:\\Installed"), 0);
  EXPECT_TRUE(fake::Node(u"D:\\Installed")->createdWithSddl.empty());
  EXPECT_TRUE(fake::Exists(u"D:\\Installed\\quor.exe"));
}

TEST_F(InstallDirTest, AFailurePartWayKeepsWhatWasCreatedAndFreesTheDescriptor) {
  // Levels are made from the top down: the first call makes D:\A and the second fails at D:\A\B.
  // What was made before the failure stays; there is no rollback.
  fake::FailCall("CreateDirectoryW", 2, 5);
  EXPECT_EQ(Create(u"D:\\A\\B\\C"), 1);
  EXPECT_TRUE(fake::Exists(u"D:\\A"));
  EXPECT_FALSE(fake::Exists(u"D:\\A\\B"));

  fake::FailCall("ConvertStringSecurityDescriptorToSecurityDescriptorW", 1, 8);
  EXPECT_EQ(Create(u"D:\\X"), 1);
  EXPECT_FALSE(fake::Exists(u"D:\\X"));

  // If the empty folder can't be removed it can't be replaced either, and creation has to report
  // failure rather than settle for the old one.
  fake::AddFolder(u"D:\\Busy");
  fake::FailCall("RemoveDirectoryW", 1, 32);
  EXPECT_EQ(Create(u"D:\\Busy"), 1);
  EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
}

// The descriptor names Administrators as owner, which Windows lets a token give only while the
// group is enabled in it: unelevated, the first level is refused (1307) and nothing is made.
TEST_F(InstallDirTest, CreationNeedsAnElevatedTokenAndLeavesNothingWithout) {
  fake::AddFolder(u"D:\\A");
  fake::OwnToken token;
  token.user_sid = fake::Sid(kBob);
  token.elevated = 0;
  fake::SetOwnToken(token);
  char program[] = "quor-worker.exe";
  char create[] = "--create-install-dir";
  char folder[] = "D:\\A\\B\\C";
  char* argv[] = {program, create, folder, nullptr};
  // The dispatcher picks the mode from argv, while the mode reads the folder from the wide command
  // line, so both have to be set.
  Arguments(create, u"D:\\A\\B\\C");
  EXPECT_EQ(DispatchMode(3, argv), 1);
  EXPECT_FALSE(fake::Exists(u"D:\\A\\B"));
  EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);

  // Elevation is the one thing changed, so success now shows that the token caused the failure
  // above.
  token.elevated = 1;
  fake::SetOwnToken(token);
  EXPECT_EQ(DispatchMode(3, argv), 0);
  ASSERT_TRUE(fake::Exists(u"D:\\A\\B\\C"));
  EXPECT_EQ(*fake::Node(u"D:\\A\\B\\C")->owner, fake::Sid(fake::kAdministrators));
}

TEST_F(InstallDirTest, TheDispatcherHandsBothModesTheirExitCodes) {
  fake::AddFolder(u"D:\\Open").dacl = UsersModify();
  char program[] = "quor-worker.exe";
  char check[] = "--check-install-dir";
  char create[] = "--create-install-dir";
  char folder[] = "D:\\Open\\QUOR";
  char* check_argv[] = {program, check, folder, nullptr};
  char* create_argv[] = {program, create, folder, nullptr};
  Arguments(check, u"D:\\Open\\QUOR");
  EXPECT_EQ(DispatchMode(3, check_argv), 1);
  EXPECT_EQ(fake::StdoutText(), kParent);
  Arguments(create, u"D:\\Open\\QUOR");
  EXPECT_EQ(DispatchMode(3, create_argv), 1);
  // The command line from the last call still holds, so the repaired rights alone turn the refusal
  // into success.
  fake::Node(u"D:\\Open")->dacl = fake::TrustedDacl();
  EXPECT_EQ(DispatchMode(3, create_argv), 0);
  EXPECT_TRUE(fake::Exists(u"D:\\Open\\QUOR"));
}

TEST_F(InstallDirTest, AncestorsAreJudgedFromTheNearestUpwardsAndMissingOnesSkipped) {
  fake::AddFolder(u"D:\\A\\B");
  // D:\A\B is the nearest existing level and is trusted, yet the walk goes on up to D:\A and fails
  // there.
  fake::Node(u"D:\\A")->dacl = UsersModify();
  EXPECT_FALSE(AncestorsTrusted(u"D:\\A\\B\\C\\D"));
  fake::Node(u"D:\\A")->dacl = fake::Acl({fake::Allow(fake::kUsers, 0x4)});
  EXPECT_TRUE(AncestorsTrusted(u"D:\\A\\B\\C\\D")) << "adding subfolders is allowed above";
  fake::AddFile(u"D:\\A\\B\\C");
  EXPECT_FALSE(AncestorsTrusted(u"D:\\A\\B\\C\\D")) << "a file where a folder belongs";
  // A bare drive has no folder above it to judge, so the answer is true.
  EXPECT_TRUE(AncestorsTrusted(u"D:"));
}

// Only "file not found" and "path not found" mean missing; a folder above that cannot be
// queried is untrusted, and so is the folder itself.
TEST_F(InstallDirTest, AttributesThatCannotBeReadAreNeverTakenForMissing) {
  // This folder is also untrusted by its owner and rights. If an error were read as missing, the
  // walk would skip it, reach the acceptable drive root and say yes.
  fake::AddFolder(u"D:\\Shared");
  fake::Node(u"D:\\Shared")->owner = fake::Sid(kBob);
  fake::Node(u"D:\\Shared")->dacl = UsersModify();
  const uint32_t errors[] = {5, 32, 1};
  for (uint32_t error : errors) {
    fake::Node(u"D:\\Shared")->attributesError = error;
    EXPECT_FALSE(AncestorsTrusted(u"D:\\Shared\\QUOR")) << error;
    EXPECT_EQ(Create(u"D:\\Shared\\QUOR"), 1) << error;
  }
  EXPECT_FALSE(fake::Exists(u"D:\\Shared\\QUOR"));
  // This is a separate loop because Create expects empty output, and Check prints a line for each
  // refusal.
  for (uint32_t error : errors) {
    fake::Node(u"D:\\Shared")->attributesError = error;
    EXPECT_EQ(Check(u"D:\\Shared\\QUOR"), kParent) << error;
  }

  fake::AddFolder(u"D:\\Tools");
  // This error stays on the folder until it is set back to 0, unlike FailCall, which picks out one
  // call.
  fake::Node(u"D:\\Tools")->attributesError = 5;
  EXPECT_EQ(Check(u"D:\\Tools"), kExisting);
  fake::Node(u"D:\\Tools")->attributesError = 0;
  EXPECT_EQ(Check(u"D:\\Tools"), "") << "an empty folder is fine";
  // Missing levels above and the folder itself are still skipped and accepted.
  EXPECT_EQ(Check(u"D:\\New\\Deeper\\QUOR"), "");
}

}  // namespace
}  // namespace quor
