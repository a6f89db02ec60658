/*
 * Tests the small shared helpers: fixed-capacity text, big-endian integers, strict UTF conversion,
 * a heap buffer wiped on release, and pipe reads and writes. The first three are compared by value
 * alone. The buffer and pipe tests run on the fake OS fixture, where a test first schedules what
 * the peer sends or which call fails, then runs the helper and looks at the fake clock, heap or
 * peer.
 */
#include <string>

#include "common/big_endian.h"
#include "common/bounded_text.h"
#include "common/pipe_io.h"
#include "common/utf.h"
#include "common/wiped_buffer.h"
#include "support/fake_test.h"

namespace quor {
namespace {

TEST(BoundedTextTest, AppendFailsWithoutTruncating) {
  BoundedText<char16_t, 8> text;
  EXPECT_TRUE(text.AppendAscii("abc"));
  EXPECT_FALSE(text.AppendAscii("defgh"));  // 3 + 5 = 8 leaves no room for the NUL
  EXPECT_EQ(std::u16string(text.c_str()), u"abc");
  // The refused append left the size at 3, so 3 + 4 = 7 characters still fit beside the NUL.
  EXPECT_TRUE(text.AppendAscii("defg"));
  EXPECT_EQ(text.size(), 7u);
  EXPECT_FALSE(text.Append(u'x'));
  EXPECT_EQ(std::u16string(text.c_str()), u"abcdefg");
}

TEST(BoundedTextTest, NumbersInFixedFormats) {
  BoundedText<char, 64> text;
  EXPECT_TRUE(text.AppendHex(0xabc, 8));
  EXPECT_TRUE(text.Append(':'));
  EXPECT_TRUE(text.AppendDecimal(18446744073709551615ull));
  EXPECT_TRUE(text.Append(':'));
  EXPECT_TRUE(text.AppendDecimal(0));
  EXPECT_EQ(std::string(text.c_str()), "00000abc:18446744073709551615:0");
  BoundedText<char, 4> small;
  // Four digits and the NUL need five places, so the number is refused whole and no leading digits
  // stay behind.
  EXPECT_FALSE(small.AppendDecimal(1234));
  EXPECT_TRUE(small.empty());
}

TEST(BoundedTextTest, AdoptFilledNeedsRoomForTheNul) {
  BoundedText<char, 4> text;
  EXPECT_FALSE(text.AdoptFilled(4));
  EXPECT_TRUE(text.AdoptFilled(3));
  EXPECT_EQ(text.size(), 3u);
}

TEST(BigEndianTest, RoundTrips) {
  uint8_t bytes[4];
  WriteBigEndian32(0x04000000, bytes);
  EXPECT_EQ(bytes[0], 0x04);
  EXPECT_EQ(bytes[3], 0x00);
  EXPECT_EQ(ReadBigEndian32(bytes), 0x04000000u);
  const uint8_t max[4] = {0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(ReadBigEndian32(max), 0xFFFFFFFEu);
  EXPECT_EQ(ReadBigEndian16(max + 2), 0xFFFEu);
}

TEST(UtfTest, Utf16ToUtf8IsStrict) {
  struct Case {
    std::u16string in;
    bool ok;
    std::string out;
  } cases[] = {
      {u"", true, ""},
      {u"abc", true, "abc"},
      {u"\u00e9\u20ac", true, "\xc3\xa9\xe2\x82\xac"},
      {u"\U0010FFFF", true, "\xf4\x8f\xbf\xbf"},
      {u"a\xD800", false, ""},
      {std::u16string(u"\xDC00"), false, ""},
      {std::u16string(u"\xD800\x0041"), false, ""},
  };
  for (const Case& c : cases) {
    std::size_t size = 0;
    // A null output of capacity 0 only measures; malformed input must already fail in this pass.
    EXPECT_EQ(Utf16ToUtf8(c.in.data(), c.in.size(), nullptr, 0, &size), c.ok);
    if (!c.ok) continue;
    std::string out(size, '\0');
    std::size_t written = 0;
    EXPECT_TRUE(Utf16ToUtf8(c.in.data(), c.in.size(), out.data(), out.size(), &written));
    EXPECT_EQ(out, c.out);
    // One byte too few must fail, not cut the text. The empty case is left out because size - 1
    // would wrap.
    if (size > 0) {
      EXPECT_FALSE(Utf16ToUtf8(c.in.data(), c.in.size(), out.data(), size - 1, &written));
    }
  }
}

TEST(UtfTest, Utf8ToUtf16RejectsMalformedInput) {
  // In order: overlong forms of '/' in two and three bytes, an encoded surrogate, a value above
  // U+10FFFF, a lead byte cut off, a lone continuation byte, and a byte UTF-8 never uses.
  for (const char* bad :
       {"\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3", "\x80", "\xff"}) {
    std::size_t n = 0;
    EXPECT_FALSE(Utf8ToUtf16(bad, std::char_traits<char>::length(bad), nullptr, 0, &n)) << bad;
  }
  char16_t out[4];
  std::size_t n = 0;
  ASSERT_TRUE(
      Utf8ToUtf16("\xf0\x9f\x98\x80"
                  "a",
                  5, out, 4, &n));
  EXPECT_EQ(std::u16string(out, n), u"\U0001F600a");
}

class WipedBufferTest : public fake::FakeOsTest {};

TEST_F(WipedBufferTest, ZeroesOnEveryRelease) {
  {
    WipedBuffer buffer;
    ASSERT_TRUE(buffer.Allocate(32));
    for (std::size_t i = 0; i < 32; ++i) buffer.data()[i] = 0xAA;
    // The move hands over the allocation. Both objects end with this scope, yet just one block may
    // be freed.
    WipedBuffer moved = std::move(buffer);
  }
  ASSERT_EQ(fake::FreedBlocks().size(), 1u);
  EXPECT_TRUE(fake::FreedBlocks()[0].zeroed);
  fake::FailCall("HeapAlloc", 1, 8);
  WipedBuffer failed;
  EXPECT_FALSE(failed.Allocate(8));
}

class PipeIoTest : public fake::FakeOsTest {};

TEST_F(PipeIoTest, ReadExactWithinCollectsBytesArrivingInPieces) {
  fake::FakePipe pipe = fake::MakePipe();
  pipe.peer.SendAt(10, "ab");
  pipe.peer.SendAt(30, "cde");
  char buffer[5];
  EXPECT_TRUE(ReadExactWithin(pipe.handle, buffer, 5, 2000, 5));
  EXPECT_EQ(std::string(buffer, 5), "abcde");
  // The clock stands at the arrival of the last piece: the read returns once it has five bytes and
  // does not sit out the deadline.
  EXPECT_EQ(fake::Now(), 30u);
  os::CloseHandle(pipe.handle);
}

TEST_F(PipeIoTest, ReadExactWithinFailsAtTheDeadlineOrOnABrokenPipe) {
  fake::FakePipe slow = fake::MakePipe();
  slow.peer.SendAt(1999, "a");
  slow.peer.SendAt(2001, "b");
  char buffer[2];
  EXPECT_FALSE(ReadExactWithin(slow.handle, buffer, 2, 2000, 5));
  EXPECT_GE(fake::Now(), 2000u);
  EXPECT_LT(fake::Now(), 2010u);
  os::CloseHandle(slow.handle);

  fake::FakePipe closed = fake::MakePipe();
  closed.peer.Send("a");
  closed.peer.Close();
  // The deadline is a point in time, not a duration, and the clock has already run to about 2000,
  // hence the sum.
  EXPECT_FALSE(ReadExactWithin(closed.handle, buffer, 2, fake::Now() + 2000, 5));
  os::CloseHandle(closed.handle);
}

TEST_F(PipeIoTest, EventCreationFailureFailsTheRead) {
  fake::FakePipe pipe = fake::MakePipe();
  pipe.peer.Send("abc");
  // Only the second event creation fails, so the first read succeeds and the next fails although
  // "bc" is still waiting.
  fake::FailCall("CreateEventW", 2, 8);
  char buffer[3];
  uint32_t got = 0;
  EXPECT_EQ(ReadWaitingBytes(pipe.handle, reinterpret_cast<uint8_t*>(buffer), 1, &got),
            PipeStep::Read);
  EXPECT_EQ(ReadWaitingBytes(pipe.handle, reinterpret_cast<uint8_t*>(buffer), 1, &got),
            PipeStep::Failed);
  EXPECT_TRUE(WriteAll(pipe.handle, "K", 1));
  EXPECT_EQ(pipe.peer.Received(), "K");
  pipe.peer.Close();
  EXPECT_FALSE(WriteAll(pipe.handle, "K", 1));
  os::CloseHandle(pipe.handle);
}

}  // namespace
}  // namespace quor
