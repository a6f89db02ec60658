/*
 * Checks how IsSameFile decides whether a path names the expected file. The fixture makes C:\Apps
 * a junction to D:\Real, so one file has two spellings. Paths are first compared as text; only if
 * that fails is the expected file opened and its final path compared. The counts of CreateFileW
 * calls show when an open took place.
 */
#include "trust/same_file.h"

#include "support/fake_files.h"
#include "support/fake_test.h"

namespace quor {
namespace {

constexpr char16_t kExpected[] = u"C:\\Apps\\QUOR\\quor.exe";

class SameFileTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    fake::AddFolder(u"D:\\Real\\QUOR");
    fake::AddFile(u"D:\\Real\\QUOR\\quor.exe");
    fake::AddFile(u"D:\\Real\\QUOR\\other.exe");
    fake::AddJunction(u"C:\\Apps", u"D:\\Real");
  }
};

TEST_F(SameFileTest, TextualMatchesNeedNoOpen) {
  EXPECT_TRUE(IsSameFile(kExpected, kExpected));
  EXPECT_TRUE(IsSameFile(u"\\\\?\\C:\\Apps\\QUOR\\quor.exe", kExpected));
  EXPECT_TRUE(IsSameFile(u"c:\\APPS\\quor\\QUOR.EXE", kExpected));
  EXPECT_EQ(fake::CallCount("CreateFileW"), 0);
}

TEST_F(SameFileTest, TheFinalPathOfTheExpectedFileSeesThroughJunctions) {
  EXPECT_TRUE(IsSameFile(u"D:\\Real\\QUOR\\quor.exe", kExpected));
  EXPECT_TRUE(IsSameFile(u"\\\\?\\d:\\real\\quor\\quor.exe", kExpected));
  EXPECT_FALSE(IsSameFile(u"D:\\Real\\QUOR\\other.exe", kExpected));
  EXPECT_FALSE(IsSameFile(u"D:\\Real\\QUOR\\quor.exe", u"C:\\Apps\\QUOR\\absent.exe"));
  // Four calls make four opens, so only one of the two paths is opened each time, even when the
  // expected file is absent.
  EXPECT_EQ(fake::CallCount("CreateFileW"), 4);
}

TEST_F(SameFileTest, NetworkAndDevicePathsFailBeforeAnythingIsOpened) {
  const char16_t* refused[] = {
      u"\\\\server\\share\\QUOR\\quor.exe",
      u"\\\\?\\UNC\\server\\share\\quor.exe",
      u"\\\\.\\C:\\Apps\\QUOR\\quor.exe",
      u"QUOR\\quor.exe",
      u"",
      u"\\\\?\\",
  };
  for (const char16_t* path : refused) EXPECT_FALSE(IsSameFile(path, kExpected));
  EXPECT_EQ(fake::CallCount("CreateFileW"), 0);
}

TEST_F(SameFileTest, AFinalPathThatFailsOrDoesNotFitIsNoMatch) {
  fake::FailCall("GetFinalPathNameByHandleW", 1, 5);
  EXPECT_FALSE(IsSameFile(u"D:\\Real\\QUOR\\quor.exe", kExpected));

  // 267 units is the longest final path taken; one more does not fit.
  const std::u16string folder = u"D:\\" + std::u16string(240, u'f');
  std::u16string file = folder + u"\\quor.exe";
  fake::AddFile(file);
  fake::AddJunction(u"C:\\Long", folder);
  const std::u16string via_link = u"C:\\Long\\quor.exe";
  // The file's path is 3 + 240 + 9 = 252 units, so 11 units of padding and the 4 of the prefix
  // make exactly 267.
  fake::Node(file)->finalPath = u"\\\\?\\" + file + std::u16string(267 - 4 - file.size(), u'x');
  EXPECT_FALSE(IsSameFile(file.c_str(), via_link.c_str()));
  EXPECT_TRUE(
      IsSameFile((file + std::u16string(267 - 4 - file.size(), u'x')).c_str(), via_link.c_str()));
  // With 268 units the path passed in is lengthened as well, so only the length limit can cause
  // the mismatch.
  fake::Node(file)->finalPath = *fake::Node(file)->finalPath + u"x";
  EXPECT_FALSE(
      IsSameFile((file + std::u16string(268 - 4 - file.size(), u'x')).c_str(), via_link.c_str()));
}

}  // namespace
}  // namespace quor
