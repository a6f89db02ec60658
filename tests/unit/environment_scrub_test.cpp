/*
 * Checks that ScrubEnvironment removes the ordinary variables and sets SystemRoot and WINDIR from
 * the real Windows folder. The tests share four starting entries, arrange a folder or a failing
 * call, and compare the entries left in the fake system. Call counts show how far the work got
 * before it stopped.
 */
#include "tunnel/environment_scrub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_environment.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

class EnvironmentScrubTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    // Windows keeps a drive's current directory under a name that starts with an equals sign; such
    // an entry has to survive the scrub.
    fake::SetEnv(u"=C:", u"C:\\Users\\me");
    fake::SetEnv(u"PATH", u"C:\\evil;C:\\Windows");
    fake::SetEnv(u"TEMP", u"C:\\Users\\me\\AppData\\Local\\Temp");
    fake::SetEnv(u"windir", u"C:\\Elsewhere");
  }
  void TearDown() override {
    // This also runs after the tests that make ScrubEnvironment fail, so its early returns must
    // free the block too.
    EXPECT_EQ(fake::EnvironmentBlocksOutstanding(), 0);
    FakeOsTest::TearDown();
  }
};

TEST_F(EnvironmentScrubTest, KeepsHiddenEntriesAndAddsOnlyTheWindowsFolder) {
  ASSERT_TRUE(ScrubEnvironment());
  EXPECT_THAT(
      fake::EnvironmentEntries(),
      UnorderedElementsAre(u"=C:=C:\\Users\\me", u"SystemRoot=C:\\Windows", u"WINDIR=C:\\Windows"));
}

TEST_F(EnvironmentScrubTest, AWindowsFolderThatDoesNotFitFailsBeforeAnythingIsDeleted) {
  // 259 units and the ending NUL fill 260 exactly, so one more unit is too many.
  const std::u16string fits = u"C:\\" + std::u16string(256, u'w');  // 259 units
  const std::u16string too_long = fits + u"w";                      // 260 units
  auto before = fake::EnvironmentEntries();
  for (const std::u16string& folder : {too_long, std::u16string()}) {
    fake::SetWindowsFolder(folder);
    EXPECT_FALSE(ScrubEnvironment());
    EXPECT_EQ(fake::EnvironmentEntries(), before);
    EXPECT_EQ(fake::CallCount("GetEnvironmentStringsW"), 0);
  }
  fake::SetWindowsFolder(fits);
  EXPECT_TRUE(ScrubEnvironment());
  EXPECT_THAT(fake::EnvironmentEntries(),
              UnorderedElementsAre(u"=C:=C:\\Users\\me", u"SystemRoot=" + fits, u"WINDIR=" + fits));
}

TEST_F(EnvironmentScrubTest, AFailedDeletionFailsAfterTheWalkGoesOn) {
  fake::FailCall("SetEnvironmentVariableW", 1, 5);
  EXPECT_FALSE(ScrubEnvironment());
  // The first variable stayed, the others went; SystemRoot and WINDIR were not set.
  EXPECT_THAT(fake::EnvironmentEntries(),
              ElementsAre(u"=C:=C:\\Users\\me", u"PATH=C:\\evil;C:\\Windows"));
  // One deletion each for PATH, TEMP and windir; going on to set SystemRoot would make it four.
  EXPECT_EQ(fake::CallCount("SetEnvironmentVariableW"), 3);
}

TEST_F(EnvironmentScrubTest, NoBlockOrAFailedSetFails) {
  fake::FailCall("GetEnvironmentStringsW", 1, 8);
  EXPECT_FALSE(ScrubEnvironment());
  EXPECT_EQ(fake::EnvironmentEntries().size(), 4u);
  fake::FailCall("SetEnvironmentVariableW", 5, 8);  // the WINDIR one, after three deletions
  EXPECT_FALSE(ScrubEnvironment());
}

}  // namespace
}  // namespace quor
