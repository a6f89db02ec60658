/*
 * Checks two functions over a fake Windows: VerifyResourceLayout finds the resources folder under
 * Program Files, and VerifySelfLocation also ties the running worker's own path to it. The fixture
 * lays down a good installation, and tests then spoil or move parts of it and expect a refusal.
 * Both functions write the folder into a WidePath, whose text is read here only after a true
 * result. The fake's state outlives a loop pass, so a loop over faults resets it and installs
 * again.
 */
#include "trust/install_layout.h"

#include <string>
#include <vector>

#include "support/fake_files.h"
#include "support/fake_security.h"
#include "support/fake_test.h"

namespace quor {
namespace {

class InstallLayoutTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
  }
};

// Nine objects: the four nested folders from the product folder down to bin, then the five files
// in it. A level or file added to the installation needs an entry here, or the fault loop below
// never spoils it.
std::vector<std::u16string> LayoutObjects() {
  const std::u16string product = fake::kProductFolder;
  std::vector<std::u16string> objects = {product, product + u"\\app", product + u"\\app\\resources",
                                         fake::kResourcesFolder};
  for (const char16_t* name :
       {u"quor-worker.exe", u"quorcore.dll", u"wintun.dll", u"geoip.dat", u"geosite.dat"}) {
    objects.push_back(std::u16string(fake::kResourcesFolder) + u"\\" + name);
  }
  return objects;
}

TEST_F(InstallLayoutTest, ATrustedLayoutYieldsTheResourcesFolder) {
  WidePath folder;
  ASSERT_TRUE(VerifyResourceLayout(&folder));
  EXPECT_EQ(std::u16string(folder.c_str()), fake::kResourcesFolder);
  ASSERT_TRUE(VerifySelfLocation(&folder));
  EXPECT_EQ(std::u16string(folder.c_str()), fake::kResourcesFolder);
}

TEST_F(InstallLayoutTest, EachLevelAndFileMustBePresentAndTrusted) {
  for (const std::u16string& object : LayoutObjects()) {
    const std::string name(object.begin(), object.end());
    for (int variant = 0; variant < 3; ++variant) {
      // Each of the 27 cases (nine objects, three faults) starts from a whole installation, so a
      // single fault explains the refusal.
      fake::Reset();
      fake::AddInstalledLayout();
      fake::FileNode* node = fake::Node(object);
      ASSERT_NE(node, nullptr) << name;
      const char* what = "";
      if (variant == 0) {
        what = "writable by Users";
        node->dacl = fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                                fake::Allow(fake::kUsers, fake::kModify)});
      } else if (variant == 1) {
        what = "owned by a user";
        node->owner = fake::Sid("S-1-5-21-7-8-9-1001");
      } else if (node->attributes & 0x10) {
        // A folder keeps its name but leads elsewhere; a file is removed instead.
        what = "a junction";
        fake::AddFolder(u"D:\\Elsewhere");
        fake::AddJunction(object, u"D:\\Elsewhere");
      } else {
        what = "missing";
        fake::RemoveNode(object);
      }
      WidePath folder;
      EXPECT_FALSE(VerifyResourceLayout(&folder)) << name << " " << what;
      EXPECT_FALSE(VerifySelfLocation(&folder)) << name << " " << what;
    }
  }
}

TEST_F(InstallLayoutTest, TheLayoutFollowsTheProgramFilesKnownFolder) {
  fake::SetKnownFolder(os::KnownFolder::ProgramFiles, u"D:\\Programme");
  WidePath folder;
  // The installation under the default Program Files is still whole, so this refusal shows that
  // the path is built from the known folder.
  EXPECT_FALSE(VerifyResourceLayout(&folder));
  fake::AddFolder(u"D:\\Programme\\QUOR\\app\\resources\\bin");
  for (const char16_t* name :
       {u"quor-worker.exe", u"quorcore.dll", u"wintun.dll", u"geoip.dat", u"geosite.dat"}) {
    fake::AddFile(std::u16string(u"D:\\Programme\\QUOR\\app\\resources\\bin\\") + name);
  }
  ASSERT_TRUE(VerifyResourceLayout(&folder));
  EXPECT_EQ(std::u16string(folder.c_str()), u"D:\\Programme\\QUOR\\app\\resources\\bin");

  fake::SetKnownFolder(os::KnownFolder::ProgramFiles, std::nullopt);
  EXPECT_FALSE(VerifyResourceLayout(&folder));
  // 3 + 252 = 255 units, and \QUOR adds 5: 260, one more than the longest path that fits.
  fake::SetKnownFolder(os::KnownFolder::ProgramFiles, u"D:\\" + std::u16string(252, u'p'));
  EXPECT_FALSE(VerifyResourceLayout(&folder)) << "\\QUOR does not fit";
}

TEST_F(InstallLayoutTest, TheRunningWorkerMustBeTheOneInTheResourcesFolder) {
  WidePath folder;
  // Prefix and letter case differ from the installed path, yet it names the same file and must be
  // accepted.
  fake::SetOwnModulePath(u"\\\\?\\c:\\program files\\quor\\APP\\resources\\bin\\quor-worker.exe");
  EXPECT_TRUE(VerifySelfLocation(&folder));

  // The copy exists, so it is refused for its place and not for being absent.
  fake::AddFile(u"C:\\Temp\\quor-worker.exe");
  fake::SetOwnModulePath(u"C:\\Temp\\quor-worker.exe");
  EXPECT_FALSE(VerifySelfLocation(&folder));
  EXPECT_TRUE(VerifyResourceLayout(&folder));

  fake::SetOwnModulePath(u"\\\\server\\share\\quor-worker.exe");
  EXPECT_FALSE(VerifySelfLocation(&folder));

  // Back to the good path, so that only the failed call can cause the refusal.
  fake::SetOwnModulePath(fake::kDefaultModulePath);
  fake::FailCall("GetModuleFileNameW", 1, 5);
  EXPECT_FALSE(VerifySelfLocation(&folder));
}

TEST_F(InstallLayoutTest, AnOwnPathThatFillsTheBufferIsRefused) {
  // Program Files long enough that the worker image is 259 units, the longest that fits.
  const std::u16string program_files = u"D:\\" + std::u16string(217, u'p');
  const std::u16string resources = program_files + u"\\QUOR\\app\\resources\\bin";
  const std::u16string worker = resources + u"\\quor-worker.exe";
  // 220 for Program Files, 23 for the folders below it and 16 for the file name with its
  // backslash.
  ASSERT_EQ(worker.size(), 259u);
  fake::SetKnownFolder(os::KnownFolder::ProgramFiles, program_files);
  fake::AddFolder(resources);
  for (const char16_t* name :
       {u"quor-worker.exe", u"quorcore.dll", u"wintun.dll", u"geoip.dat", u"geosite.dat"}) {
    fake::AddFile(resources + u"\\" + name);
  }
  WidePath folder;
  fake::SetOwnModulePath(worker);
  EXPECT_TRUE(VerifySelfLocation(&folder));
  // A longer own path comes back cut to exactly the worker image's text.
  fake::SetOwnModulePath(worker + u"-old.exe");
  // The cut text equals the right path, so a comparison of text alone would accept it; a filled
  // buffer has to count as a failure.
  EXPECT_FALSE(VerifySelfLocation(&folder));
}

}  // namespace
}  // namespace quor
