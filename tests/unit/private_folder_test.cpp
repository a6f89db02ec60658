// The folder check's private folder: made under a random name with the system-and-administrators
// descriptor and judged once made; a name someone took first is passed over and left alone, and
// a folder that is not what was asked for (a DACL others may change it through) is refused.
#include "setup/private_folder.h"

#include <regex>
#include <string>

#include "support/fake_files.h"
#include "support/fake_os.h"
#include "support/fake_security.h"
#include "support/fake_test.h"
#include "trust/path_trust.h"

namespace quor::setup {
namespace {

constexpr char16_t kTemp[] = u"C:\\Windows\\Temp\\";

class PrivateFolderTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddFolder(u"C:\\Windows");
    // Users may create folders here, as in C:\Windows\Temp.
    fake::AddFolder(u"C:\\Windows\\Temp").dacl =
        fake::Acl({fake::Allow(fake::kLocalSystem, fake::kFullControl, 3),
                   fake::Allow(fake::kAdministrators, fake::kFullControl, 3),
                   fake::Allow(fake::kUsers, 0x00100006, 2)});  // create files and folders
  }
  static std::string Narrow(const std::u16string& text) {
    return std::string(text.begin(), text.end());
  }
};

TEST_F(PrivateFolderTest, MadeUnderARandomNameWithTheSystemAndAdministratorsOnly) {
  WidePath first, second;
  ASSERT_EQ(MakePrivateFolder(kTemp, &first), PrivateFolder::Made);
  ASSERT_EQ(MakePrivateFolder(u"C:\\Windows\\Temp", &second), PrivateFolder::Made);
  EXPECT_NE(std::u16string(first.c_str()), std::u16string(second.c_str()));
  for (const WidePath* made : {&first, &second}) {
    std::string path = Narrow(made->c_str());
    EXPECT_TRUE(std::regex_match(path, std::regex(R"(C:\\Windows\\Temp\\quor-setup-[0-9a-f]{32})")))
        << path;
    const fake::FileNode* node = fake::Node(made->c_str());
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->createdWithSddl, kPrivateFolderSddl);
    EXPECT_TRUE(IsPathTrusted(made->c_str(), true, TrustMode::Object));
  }
}

TEST_F(PrivateFolderTest, ANameSomeoneTookFirstIsPassedOverAndLeftAlone) {
  WidePath taken;
  ASSERT_EQ(MakePrivateFolder(kTemp, &taken), PrivateFolder::Made);
  std::u16string name = taken.c_str();
  // The same random names again, with the first one planted by a user (as a folder of theirs
  // and as a junction to one).
  for (bool junction : {false, true}) {
    SCOPED_TRACE(junction ? "a junction" : "a folder");
    SetUp();
    if (junction) {
      fake::AddFolder(u"C:\\Users");
      fake::AddFolder(u"C:\\Users\\mallory");
      fake::AddJunction(name, u"C:\\Users\\mallory");
    } else {
      fake::AddFolder(name).dacl = fake::Acl({fake::Allow(fake::kEveryone, fake::kFullControl, 3)});
    }
    WidePath made;
    ASSERT_EQ(MakePrivateFolder(kTemp, &made), PrivateFolder::Made);
    EXPECT_NE(std::u16string(made.c_str()), name);
    EXPECT_TRUE(IsPathTrusted(made.c_str(), true, TrustMode::Object));
    EXPECT_TRUE(fake::Exists(name)) << "someone else's folder is left alone";
  }
}

TEST_F(PrivateFolderTest, AFolderThatIsNotWhatWasAskedForIsRefused) {
  // The file system gives the new folder another DACL than the one asked for: users may add
  // files to it (a DLL beside the worker's copy).
  fake::GiveCreatedFolders(fake::Sid(fake::kAdministrators),
                           fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl, 3),
                                      fake::Allow(fake::kUsers, 0x001200af, 3)}));
  WidePath made;
  EXPECT_EQ(MakePrivateFolder(kTemp, &made), PrivateFolder::NotPrivate);
  EXPECT_EQ(made.size(), 0u);
}

TEST_F(PrivateFolderTest, NoRandomNameOrNoFolderIsAFailure) {
  for (const char* call : {"BCryptGenRandom", "CreateDirectoryW"}) {
    SCOPED_TRACE(call);
    SetUp();
    fake::FailCall(call, 1, 1);
    WidePath made;
    EXPECT_EQ(MakePrivateFolder(kTemp, &made), PrivateFolder::Failed);
    EXPECT_EQ(made.size(), 0u);
  }
}

}  // namespace
}  // namespace quor::setup
