/*
 * Checks the text form of an event: a UTC time, a name and key=value fields on one line. Most
 * tests format a value, compare the exact bytes and parse the line again, so the writer and the
 * reader are held to the same escaping rules. Others cover the size bound and how a long value is
 * cut, the conversion of wide text, and lines the parser must refuse.
 */
#include "common/event_line.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

// The last number is milliseconds and comes out padded to three digits, as ".089".
const os::UtcTime kTime{2026, 3, 4, 5, 6, 7, 89};

// Passes no sequence number, so the line holds this one field and ends right after its value; the
// tests that take the line apart count on that.
std::string Line(const char* key, std::string_view value) {
  return FormatEventLine(kTime, EventLine("e").Text(key, value));
}

TEST(EventLineTest, ValuesAreQuotedAndEscapedOnlyWhereNeeded) {
  struct Case {
    const char* name;
    std::string value;
    std::string shown;
  } cases[] = {
      {"plain", "admitted", "admitted"},
      {"equals sign stays bare", "a=b", "a=b"},
      {"empty", "", "\"\""},
      {"space", "C:\\Program Files", "\"C:\\\\Program Files\""},
      {"quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash alone", "a\\b", "\"a\\\\b\""},
      {"line breaks and tab", "a\r\nb\tc", "\"a\\r\\nb\\tc\""},
      {"other controls and DEL", std::string("a\x01\x1b\x7f", 4), "\"a\\x01\\x1b\\x7f\""},
      {"NUL", std::string("a\0b", 3), "\"a\\x00b\""},
      {"valid UTF-8 kept", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"stray bytes escaped", "a\xff\xc3", "\"a\\xff\\xc3\""},
      {"overlong form escaped", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"surrogate half escaped", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"right-to-left override",
       "gpj.\xe2\x80\xae"
       "exe",
       "\"gpj.\\u202eexe\""},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "\"a\\u2028b\\u2029\""},
      {"isolates", "\xe2\x81\xa6x\xe2\x81\xa9", "\"\\u2066x\\u2069\""},
      {"C1 controls", "a\xc2\x85\xc2\x9b\xc2\x80", "\"a\\u0085\\u009b\\u0080\""},
      {"neighbours stay", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line("k", c.value), "2026-03-04T05:06:07.089Z e k=" + c.shown + "\n");
    ParsedEvent parsed;
    ASSERT_TRUE(ParseEventLine(Line("k", c.value), &parsed));
    ASSERT_EQ(parsed.fields.size(), 1u);
    // Stray bytes read back as U+FFFD (the next test); everything else as it was written.
    bool stray = false;
    // Looks for a hex escape of a byte from 0x80 up by its first digit. In ASCII the letters sort
    // after the digits, so \xff counts as stray ('f' >= '8') and \x1b does not ('1' < '8').
    for (std::size_t at = c.shown.find("\\x"); at != std::string::npos;
         at = c.shown.find("\\x", at + 1)) {
      stray = stray || c.shown[at + 2] >= '8';
    }
    if (!stray) {
      EXPECT_EQ(parsed.fields[0].second, c.value) << "read back as written";
    }
  }
}

TEST(EventLineTest, ALineIsAtMost4KiBAndACutValueKeepsItsHeadAndItsLastWords) {
  std::string long_value = "QUOR worker: core startup failed: " + std::string(10000, 'a') +
                           " invalid UUID: the last words";
  // "x" comes after the long value and finds no room, while the sequence number and the dropped
  // count, passed beside the event, must still be written.
  std::string line = FormatEventLine(
      kTime, EventLine("worker-end").Number("pid", 7).Text("error", long_value).Number("x", 1),
      123456, 789);
  EXPECT_LE(line.size(), kMaxEventLineBytes);
  EXPECT_GE(line.size(), kMaxEventLineBytes - kEventTrailFieldBytes)
      << "cut at the bound, not far before it";
  EXPECT_EQ(line.back(), '\n');
  ParsedEvent parsed;
  ASSERT_TRUE(ParseEventLine(line, &parsed));
  EXPECT_EQ(*parsed.Find("seq"), "123456");
  EXPECT_EQ(*parsed.Find("dropped"), "789");
  ASSERT_NE(parsed.Find("error"), nullptr);
  const std::string& kept = *parsed.Find("error");
  EXPECT_EQ(kept.substr(0, 34), "QUOR worker: core startup failed: ");
  EXPECT_NE(kept.find("[cut]"), std::string::npos);
  EXPECT_EQ(kept.substr(kept.size() - 29), " invalid UUID: the last words");
  EXPECT_EQ(parsed.Find("x"), nullptr) << "no room was left for it";

  // Escapes and UTF-8 sequences are never cut in half, on either side of the mark; a binary
  // tail of 2 KiB (each byte four once escaped) still ends with its last words.
  std::string binary;
  // These are UTF-8 continuation bytes without a lead byte, so each of the 2048 is escaped to four
  // characters: 8192 in all, twice what a line may hold.
  for (int i = 0; binary.size() < 2048; ++i) binary += static_cast<char>(0x80 + i % 0x40);
  for (const std::string& many : {[] {
                                    std::string s;
                                    while (s.size() < 9000) s += "\xe2\x82\xac";
                                    return s;
                                  }(),
                                  std::string(3000, '\x01'), binary + "panic: the end"}) {
    std::string cut = Line("v", many);
    EXPECT_LE(cut.size(), kMaxEventLineBytes);
    // A cut value is expected in quotes, even the one of plain euro signs, which needs no escape.
    std::string body = cut.substr(cut.find("v=\"") + 3);
    body = body.substr(0, body.size() - 2);  // the quote and the line feed
    std::size_t mark = body.find("[cut]");
    ASSERT_NE(mark, std::string::npos);
    std::string head = body.substr(0, mark), tail = body.substr(mark + 5);
    // The size of one character as written: four for an escape such as \x01, three for the raw
    // bytes of a euro sign. A remainder on division means that one was split.
    std::size_t unit = many[0] == '\x01' ? 4 : many[0] == '\xe2' ? 3 : 4;
    EXPECT_EQ(head.size() % unit, 0u) << "a whole number of characters";
    // The binary value ends in the 14 plain characters of "panic: the end", so its tail is no
    // multiple of four and is checked by its last words instead.
    if (many[0] != static_cast<char>(0x80)) {
      EXPECT_EQ(tail.size() % unit, 0u);
    }
    ASSERT_TRUE(ParseEventLine(cut, &parsed));
    if (many[0] == static_cast<char>(0x80)) {
      EXPECT_EQ(tail.substr(tail.size() - 14), "panic: the end");
      EXPECT_GT(tail.size(), head.size()) << "most of the room goes to the tail";
    }
  }
}

TEST(EventLineTest, AnEscapeAndTheSameCharactersWrittenLiterallyReadBackApart) {
  struct Case {
    std::string value;
    std::string read;
  } cases[] = {
      {"\x1b[2J", "\x1b[2J"},            // the control itself
      {"\\x1b[2J", "\\x1b[2J"},          // a backslash and "x1b"
      {"a\xff", "a\xef\xbf\xbd"},        // a stray byte: U+FFFD
      {"\\xff", "\\xff"},                // literally
      {"\xe2\x80\xae", "\xe2\x80\xae"},  // U+202E from its \u escape
      {"\\u202e", "\\u202e"},            // literally
  };
  // A literal backslash is written doubled, which is how the parser tells it from the start of an
  // escape: ESC becomes \x1b, the four characters \x1b become \\x1b.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    ParsedEvent parsed;
    ASSERT_TRUE(ParseEventLine(Line("k", c.value), &parsed));
    EXPECT_EQ(parsed.fields[0].second, c.read);
  }
}

TEST(EventLineTest, WideTextIsConvertedToUtf8) {
  EXPECT_EQ(FormatEventLine(kTime, EventLine("e").Wide("image", u"C:\\Q\u00e9\\quor.exe")),
            "2026-03-04T05:06:07.089Z e image=\"C:\\\\Q\xc3\xa9\\\\quor.exe\"\n");
  // The replacement character is valid UTF-8, so this value stays bare, while the path above is
  // quoted for its backslashes.
  EXPECT_EQ(FormatEventLine(kTime, EventLine("e").Wide("w", u"a\xd800z")),
            "2026-03-04T05:06:07.089Z e w=a\xef\xbf\xbdz\n")
      << "an unpaired surrogate becomes U+FFFD";
}

TEST(EventLineTest, ForeignOrTornLinesAreNotEvents) {
  ParsedEvent parsed;
  // In order: nothing, no time, a time without an event name, a quote left open, an empty key,
  // text after the closing quote, and a space where the time needs its T.
  for (const char* line : {"", "hello", "2026-03-04T05:06:07.089Z ",
                           "2026-03-04T05:06:07.089Z e k=\"open", "2026-03-04T05:06:07.089Z e =v",
                           "2026-03-04T05:06:07.089Z e k=\"a\"b", "2026-03-04 05:06:07.089Z e"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseEventLine(line, &parsed));
  }
  ASSERT_TRUE(
      ParseEventLine("2026-03-04T05:06:07.089Z client pid=4 verdict=denied "
                     "reason=\"image is not C:\\\\x\\\\quor.exe\"\r\n",
                     &parsed));
  EXPECT_EQ(parsed.time, "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(parsed.event, "client");
  ASSERT_EQ(parsed.fields.size(), 3u);
  // The line holds C:\\x\\quor.exe. The doubled backslash is read first, so the "\x" it leaves is
  // not taken for a hex escape.
  EXPECT_EQ(*parsed.Find("reason"), "image is not C:\\x\\quor.exe");
}

}  // namespace
}  // namespace quor
