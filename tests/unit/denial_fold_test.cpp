/*
 * Feeds DenialFold a sequence of denials with explicit times and checks which are written in full,
 * which are folded into a count and which counts come out later. Decide takes an image, a reason
 * and a time and returns an action with a count; TakePending hands over what was counted but not
 * yet reported. Each test carries one fold's state from call to call, so the order of the calls is
 * part of the test.
 */
#include "service/denial_fold.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

TEST(DenialFoldTest, TheFirstOfAKindThenAtMostOneRepeatAMinuteWithTheCount) {
  DenialFold fold;
  struct Step {
    std::u16string image;
    std::string reason;
    uint64_t at;
    DenialAction action;
    uint64_t count;
  } steps[] = {
      {u"C:\\a.exe", "not it", 0, DenialAction::WriteFirst, 0},
      {u"C:\\a.exe", "not it", 10, DenialAction::Suppress, 0},
      {u"C:\\a.exe", "other reason", 20, DenialAction::WriteFirst, 0},  // a kind of its own
      {u"C:\\b.exe", "not it", 30, DenialAction::WriteFirst, 0},
      {u"C:\\a.exe", "not it", 59999, DenialAction::Suppress, 0},
      {u"C:\\a.exe", "not it", 60000, DenialAction::WriteRepeated, 3},  // these three
      {u"C:\\a.exe", "not it", 60001, DenialAction::Suppress, 0},
      {u"C:\\a.exe", "not it", 130000, DenialAction::WriteRepeated, 2},
  };
  // The count includes the denial that triggers the repeat: 10, 59999 and 60000 make 3, then 60001
  // and 130000 make 2.
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    DenialDecision d = fold.Decide(s.image, s.reason, s.at);
    EXPECT_EQ(d.action, s.action);
    EXPECT_EQ(d.count, s.count);
  }
  EXPECT_TRUE(fold.TakePending().empty()) << "nothing counted since the last repeat";
  EXPECT_EQ(fold.Decide(u"C:\\a.exe", "not it", 130001).action, DenialAction::Suppress);
  std::vector<PendingDenials> pending = fold.TakePending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].image, u"C:\\a.exe");
  EXPECT_EQ(pending[0].reason, "not it");
  EXPECT_EQ(pending[0].count, 1u);
  EXPECT_TRUE(fold.TakePending().empty()) << "taken once";
}

TEST(DenialFoldTest, ABoundedTableNeverDropsACountNotYetReported) {
  DenialFold fold;
  // Gives each index its own name: 0 is "Ax" and 27 is "Bxx" under C:\.
  auto image = [](std::size_t i) {
    return u"C:\\" + std::u16string(1, u'A' + (i % 26)) + std::u16string(i / 26 + 1, u'x');
  };
  for (std::size_t i = 0; i < kDenialFoldKinds; ++i) {
    EXPECT_EQ(fold.Decide(image(i), "r", i).action, DenialAction::WriteFirst);
  }
  // Every kind counted once more: none may be forgotten, so a new kind is written in full
  // every time and never remembered.
  for (std::size_t i = 0; i < kDenialFoldKinds; ++i) fold.Decide(image(i), "r", 100 + i);
  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(fold.Decide(u"C:\\new.exe", "r", 200).action, DenialAction::WriteFirst);
  }
  EXPECT_EQ(fold.TakePending().size(), kDenialFoldKinds);
  // With nothing counted, the kind reported longest ago makes room.
  EXPECT_EQ(fold.Decide(u"C:\\new.exe", "r", 300).action, DenialAction::WriteFirst);
  EXPECT_EQ(fold.Decide(u"C:\\new.exe", "r", 301).action, DenialAction::Suppress);
  // Only 302 ms have passed, so WriteFirst means the entry is gone. Remembering image(0) again
  // pushes out image(1), the next oldest, which is why image(2) is asked below.
  EXPECT_EQ(fold.Decide(image(0), "r", 302).action, DenialAction::WriteFirst) << "forgotten";
  EXPECT_EQ(fold.Decide(image(2), "r", 303).action, DenialAction::Suppress) << "remembered";
}

}  // namespace
}  // namespace quor
