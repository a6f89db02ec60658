// The wide steps' lane masks, for both kinds of lanes, against a byte-by-byte reading: every byte
// value in every lane, behind every kind of earlier lane (borrows and carries run upwards).
#include "policy/byte_lanes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quor::lanes {
namespace {

bool IsStringStop(unsigned char b) {
  return b < 0x20 || b >= 0x7F || b == '"' || b == '\\';
}
bool IsStringEnd(unsigned char b) {
  return b < 0x20 || b == '"' || b == '\\';
}
bool IsNotSpace(unsigned char b) {
  return b != ' ';
}

// The first lane for which `rule` holds, or kWidth.
template <typename Lanes, typename Rule>
std::size_t FirstByRule(const unsigned char* block, Rule rule) {
  for (std::size_t i = 0; i < Lanes::kWidth; ++i) {
    if (rule(block[i])) return i;
  }
  return Lanes::kWidth;
}

template <typename Lanes, typename Mask>
std::size_t FirstByMask(Mask mask) {
  return Lanes::None(mask) ? Lanes::kWidth : Lanes::FirstLane(mask);
}

template <typename Lanes>
void CheckBlock(const unsigned char* block) {
  auto loaded = Lanes::Load(block);
  ASSERT_EQ((FirstByMask<Lanes>(Lanes::StringStops(loaded))),
            (FirstByRule<Lanes>(block, IsStringStop)));
  ASSERT_EQ((FirstByMask<Lanes>(Lanes::StringEnds(loaded))),
            (FirstByRule<Lanes>(block, IsStringEnd)));
  ASSERT_EQ((FirstByMask<Lanes>(Lanes::NotSpaces(loaded))),
            (FirstByRule<Lanes>(block, IsNotSpace)));
  char folded[Lanes::kWidth];
  Lanes::StoreFolded(loaded, folded);
  std::size_t stop = FirstByRule<Lanes>(block, IsStringStop);
  for (std::size_t i = 0; i < stop; ++i) {
    unsigned char want = block[i] >= 'A' && block[i] <= 'Z' ? block[i] + 0x20 : block[i];
    ASSERT_EQ(static_cast<unsigned char>(folded[i]), want) << "lane " << i;
  }
}

template <typename Lanes>
void CheckAllBytesInAllLanes() {
  // Earlier lanes: plain text, an upper-case letter, a space, and bytes that borrow or carry.
  const unsigned char fillers[] = {'a', 'Z', ' ', 0x00, 0x1F, 0x7F, 0xFF, 0x80, '"'};
  for (unsigned char filler : fillers) {
    for (std::size_t lane = 0; lane < Lanes::kWidth; ++lane) {
      for (int b = 0; b < 256; ++b) {
        unsigned char block[Lanes::kWidth];
        std::memset(block, 'm', sizeof block);
        for (std::size_t i = 0; i < lane; ++i) block[i] = i % 2 == 0 ? filler : 'q';
        block[lane] = static_cast<unsigned char>(b);
        // The lanes above hold bytes that would confuse an inexact mask.
        for (std::size_t i = lane + 1; i < Lanes::kWidth; ++i) block[i] = i % 3 == 0 ? 0x00 : 0xFF;
        CheckBlock<Lanes>(block);
        if (::testing::Test::HasFatalFailure()) {
          FAIL() << "filler " << int{filler} << " lane " << lane << " byte " << b;
        }
      }
    }
  }
}

TEST(PolicyLanesTest, WordLanesMatchByteRules) {
  CheckAllBytesInAllLanes<WordLanes>();
}

TEST(PolicyLanesTest, NativeLanesMatchByteRules) {
  CheckAllBytesInAllLanes<NativeLanes>();
}

TEST(PolicyLanesTest, LowestSetBit) {
  for (unsigned bit = 0; bit < 64; ++bit) {
    EXPECT_EQ(LowestSetBit(uint64_t{1} << bit), bit);
    EXPECT_EQ(LowestSetBit(~uint64_t{0} << bit), bit);
  }
}

}  // namespace
}  // namespace quor::lanes
