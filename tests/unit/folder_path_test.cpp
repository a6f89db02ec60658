#include "trust/folder_path.h"

#include <string>

#include "support/fake_test.h"

namespace quor {
namespace {

bool Acceptable(const std::u16string& path) {
  return IsAcceptableFolderPath(path.c_str(), path.size());
}

TEST(FolderPathTest, OnlyLocalFoldersBelowADriveRootAreAcceptable) {
  // 3 + 156 = 159 units is the longest accepted path; the refused list adds one more to reach 160.
  const std::u16string longest = u"C:\\" + std::u16string(156, u'a');
  const std::u16string accepted[] = {
      u"C:\\A",      u"z:\\Apps\\Client",  u"C:\\A\\.\\B",
      u"C:\\A\\\\B", u"C:\\a b\\c~1\\D.E", u"C:\\A..B\\C.",
      longest,
  };
  for (const std::u16string& path : accepted) {
    EXPECT_TRUE(Acceptable(path)) << std::string(path.begin(), path.end());
  }
  // A doubled backslash is refused right after the drive but accepted further down, and .. is
  // refused at the start of a name but accepted inside one, as in A..B.
  const std::u16string refused[] = {
      u"",
      u"C:\\",
      u"C:",
      longest + u"a",
      u"1:\\Apps",
      u"\u00C4:\\Apps",
      u"CC:\\Apps",
      u"C:Apps\\Client",
      u"C:/Apps",
      u"C:\\Apps/Client",
      u"\\\\server\\share\\Client",
      u"\\\\?\\C:\\Apps",
      u"\\\\.\\C:\\Apps",
      u"C:\\\\Apps",
      u"C:\\Apps\\",
      u"C:\\Apps\\..\\Windows",
      u"C:\\..Apps",
      u"C:\\Apps\\..",
      u"C:\\Apps:stream",
      u"C:\\Apps\\Client::$DATA",
  };
  for (const std::u16string& path : refused) {
    EXPECT_FALSE(Acceptable(path)) << std::string(path.begin(), path.end());
  }
}

TEST(FolderPathTest, TrailingBackslashesGoButADriveRootKeepsItsOwn) {
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\Apps\\Client\\", u"C:\\Apps\\Client"},
      {u"C:\\Apps\\Client\\\\\\", u"C:\\Apps\\Client"},
      {u"C:\\", u"C:\\"},
      {u"C:\\\\\\", u"C:\\"},
      {u"C:\\A", u"C:\\A"},
  };
  for (const auto& [given, trimmed] : cases) {
    WidePath path;
    ASSERT_TRUE(path.Append(given.c_str()));
    TrimTrailingBackslashes(&path);
    EXPECT_EQ(std::u16string(path.c_str()), trimmed);
  }
}

class InsideFolderTest : public fake::FakeOsTest {};

TEST_F(InsideFolderTest, TheFolderItselfAndEverythingBelowItAreInside) {
  const std::u16string users = u"C:\\Users";
  auto inside = [&](const std::u16string& path, const std::u16string& folder) {
    return IsInsideFolder(path.c_str(), path.size(), folder.c_str(), folder.size());
  };
  EXPECT_TRUE(inside(u"C:\\Users", users));
  EXPECT_TRUE(inside(u"c:\\USERS\\bob\\Client", users));
  // Sharing the first 8 characters isn't enough: the path must end there or go on with a
  // backslash.
  EXPECT_FALSE(inside(u"C:\\UsersData\\Client", users));
  EXPECT_FALSE(inside(u"C:\\User", users));
  EXPECT_FALSE(inside(u"D:\\Users\\bob", users));
  EXPECT_TRUE(inside(u"C:\\\u00E4RGER\\x", u"C:\\\u00C4rger")) << "letter case beyond ASCII";
  // An empty folder contains nothing, though it is a prefix of every path.
  EXPECT_FALSE(inside(u"C:\\Users", u""));
}

}  // namespace
}  // namespace quor
