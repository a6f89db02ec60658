/*
 * Checks which image path or process passes as the installed client, over a fake file system,
 * registry and process table. The tests start from a complete installed layout, change a registry
 * value, an access list, a link or the outcome of a system call, and ask VerifyClientImage or
 * VerifyClientProcess for a verdict. They also pin the side effects of the image check: the
 * resources folder stored in the session and the change of current directory.
 */
#include "trust/client_identity.h"

#include <string>

#include "support/fake_files.h"
#include "support/fake_process.h"
#include "support/fake_registry.h"
#include "support/fake_security.h"
#include "support/fake_test.h"

namespace quor {
namespace {

const std::u16string kKey = u"SOFTWARE\\QUOR";
const std::u16string kValue = u"InstallDir";

class ClientIdentityTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddInstalledLayout();
  }
  // A trusted quor.exe in a custom installation folder named by the registry.
  static void InstallAt(const std::u16string& folder, const std::u16string& value) {
    // The folder and the registry value are separate, so that a test can register another spelling
    // of the folder, such as trailing backslashes or a path through a junction.
    fake::AddFolder(folder);
    fake::AddFile(folder + u"\\quor.exe");
    fake::SetRegistryString(kKey, kValue, value);
  }
  WorkerSession session_;
  bool Verify(const std::u16string& image) { return VerifyClientImage(&session_, image.c_str()); }
};

TEST_F(ClientIdentityTest, WithoutARegistryValueTheClientLivesInTheProductFolder) {
  ASSERT_TRUE(Verify(fake::kClientImage));
  EXPECT_EQ(std::u16string(session_.resourcesFolder.c_str()), fake::kResourcesFolder);
  EXPECT_EQ(fake::CurrentDirectory(), fake::kResourcesFolder);
  EXPECT_EQ(session_.pipe, os::kNoHandle);
  EXPECT_TRUE(session_.stagingFolder.empty());
  EXPECT_TRUE(session_.token.empty());

  fake::SetRegistryString(kKey, kValue, u"");
  EXPECT_TRUE(Verify(fake::kClientImage)) << "an empty value";
  fake::SetRegistryString(kKey, u"Other", u"D:\\Apps");
  EXPECT_TRUE(Verify(fake::kClientImage)) << "a key without the value";
}

TEST_F(ClientIdentityTest, TheRegistryValueMovesOnlyTheClient) {
  InstallAt(u"D:\\Apps\\QUOR", u"D:\\Apps\\QUOR\\\\");
  EXPECT_TRUE(Verify(u"D:\\Apps\\QUOR\\quor.exe"));
  EXPECT_TRUE(Verify(u"\\\\?\\d:\\apps\\quor\\QUOR.EXE"));
  EXPECT_EQ(std::u16string(session_.resourcesFolder.c_str()), fake::kResourcesFolder);
  EXPECT_FALSE(Verify(fake::kClientImage)) << "the product folder is no longer the client's";
}

TEST_F(ClientIdentityTest, ABadRegistryValueNeverFallsBackToTheDefault) {
  InstallAt(u"D:\\Apps\\QUOR", u"D:\\Apps\\QUOR");
  // Proves first that the good value works and shuts the product folder out. The product folder
  // stays installed, so a fallback to it would make Verify(kClientImage) true in the cases below.
  ASSERT_TRUE(Verify(fake::kClientImage) == false && Verify(u"D:\\Apps\\QUOR\\quor.exe"));
  struct Bad {
    const char* name;
    fake::RegistryValue value;
  };
  // Raw registry bytes: two for each unit and two for the terminator, so the values reach the
  // reader exactly as given.
  auto text = [](const std::u16string& s) {
    return fake::RegistryValue{
        fake::kRegSz, std::string(reinterpret_cast<const char*>(s.c_str()), (s.size() + 1) * 2)};
  };
  // The length cases count the three units of "C:\" as well: 3 + 257 = 260, one past 259, and 3 +
  // 157 = 160.
  const Bad cases[] = {
      {"REG_DWORD", {fake::kRegDword, std::string(4, '\0')}},
      {"longer than 259 units", text(u"C:\\" + std::u16string(257, u'a'))},
      {"only a drive root", text(u"C:\\\\\\")},
      {"a network share", text(u"\\\\server\\share\\QUOR")},
      {"a forward slash", text(u"C:\\Program Files/QUOR")},
      {"a parent step", text(u"C:\\Program Files\\QUOR\\..\\QUOR")},
      {"a second colon", text(u"C:\\Program Files\\QUOR:x")},
      {"160 units", text(u"C:\\" + std::u16string(157, u'a'))},
  };
  for (const Bad& c : cases) {
    fake::SetRegistryValue(kKey, kValue, c.value);
    EXPECT_FALSE(Verify(fake::kClientImage)) << c.name;
    WidePath folder;
    EXPECT_EQ(ReadInstallationFolder(&folder), InstallDirSource::Refused) << c.name;
  }
  fake::SetRegistryString(kKey, kValue, u"C:\\Program Files\\QUOR");
  ASSERT_TRUE(Verify(fake::kClientImage));
  // The value is good at this point, so the refusal comes from the failed read alone: an error is
  // not taken for a missing value.
  fake::FailCall("RegGetValueW", 1, 5);
  EXPECT_FALSE(Verify(fake::kClientImage)) << "access denied";
}

TEST_F(ClientIdentityTest, AClientFoundThroughAJunctionMatchesByFinalPath) {
  InstallAt(u"D:\\Real\\QUOR", u"C:\\Link\\QUOR");
  fake::AddJunction(u"C:\\Link", u"D:\\Real");
  EXPECT_TRUE(Verify(u"D:\\Real\\QUOR\\quor.exe"));
  EXPECT_FALSE(Verify(u"D:\\Real\\QUOR\\other.exe"));
}

TEST_F(ClientIdentityTest, ANetworkClientIsRefusedWithoutOpeningAnything) {
  EXPECT_FALSE(Verify(u"\\\\server\\share\\QUOR\\quor.exe"));
  // The path's form alone decides; opening it would already contact the server it names.
  EXPECT_EQ(fake::CallCount("CreateFileW"), 0);
}

TEST_F(ClientIdentityTest, EveryObjectOfTheCheckMustBeTrusted) {
  const std::u16string untrusted[] = {
      fake::kProductFolder,
      std::u16string(fake::kResourcesFolder) + u"\\geosite.dat",
      fake::kClientImage,
  };
  for (const std::u16string& object : untrusted) {
    // Rebuilt each round so that one object alone is at fault.
    fake::Reset();
    fake::AddInstalledLayout();
    fake::Node(object)->dacl = fake::Acl({fake::Allow(fake::kUsers, 0x2)});
    EXPECT_FALSE(Verify(fake::kClientImage)) << std::string(object.begin(), object.end());
  }
  fake::Reset();
  fake::AddInstalledLayout();
  fake::RemoveNode(std::u16string(fake::kResourcesFolder) + u"\\wintun.dll");
  EXPECT_FALSE(Verify(fake::kClientImage)) << "a resource file missing";

  fake::Reset();
  fake::AddInstalledLayout();
  InstallAt(u"D:\\Apps\\QUOR", u"D:\\Apps\\QUOR");
  fake::Node(u"D:\\Apps\\QUOR")->owner = fake::Sid("S-1-5-21-7-8-9-1001");
  EXPECT_FALSE(Verify(u"D:\\Apps\\QUOR\\quor.exe")) << "a custom folder owned by a user";
}

TEST_F(ClientIdentityTest, AWorkerOutsideItsResourcesFolderVerifiesNoClient) {
  fake::AddFile(u"C:\\Temp\\quor-worker.exe");
  fake::SetOwnModulePath(u"C:\\Temp\\quor-worker.exe");
  EXPECT_FALSE(Verify(fake::kClientImage));
  // The worker's own location is judged first, so nothing is recorded in the session.
  EXPECT_TRUE(session_.resourcesFolder.empty());
}

TEST_F(ClientIdentityTest, AFailedDirectoryChangeFailsAfterTheFolderIsRecorded) {
  // Pins the order: the folder is stored, then made current, and the stored value stays when the
  // second step fails.
  fake::FailCall("SetCurrentDirectoryW", 1, 5);
  EXPECT_FALSE(Verify(fake::kClientImage));
  EXPECT_EQ(std::u16string(session_.resourcesFolder.c_str()), fake::kResourcesFolder);
  EXPECT_EQ(fake::CurrentDirectory(), u"C:\\");
}

TEST_F(ClientIdentityTest, AClientProcessMustStillRunAndBeTheInstalledClient) {
  fake::FakeProcess client = fake::MakeProcess(fake::kClientImage);
  EXPECT_TRUE(VerifyClientProcess(&session_, client.handle));

  fake::FakeProcess other = fake::MakeProcess(u"C:\\Temp\\quor.exe");
  EXPECT_FALSE(VerifyClientProcess(&session_, other.handle));

  client.process->exited = true;
  EXPECT_FALSE(VerifyClientProcess(&session_, client.handle));
  // The two queries are the first check and the one for `other`; the ended client added none.
  EXPECT_EQ(fake::CallCount("QueryFullProcessImageNameW"), 2) << "an ended process is not asked";
  EXPECT_FALSE(VerifyClientProcess(&session_, os::kNoHandle));

  client.process->exited = false;
  fake::FailCall("QueryFullProcessImageNameW", 1, 5);
  EXPECT_FALSE(VerifyClientProcess(&session_, client.handle));
  // With C:\Program Files\QUOR as the product folder this makes 21 + 1 + 240 + 4 = 266 units.
  client.process->image_path =
      std::u16string(fake::kProductFolder) + u"\\" + std::u16string(240, u'q') + u".exe";
  EXPECT_FALSE(VerifyClientProcess(&session_, client.handle)) << "an image path past 259 units";
  os::CloseHandle(client.handle);
  os::CloseHandle(other.handle);
}

}  // namespace
}  // namespace quor
