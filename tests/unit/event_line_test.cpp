/*
 * Pins down the text form of an event line by formatting events and parsing them back. A line is a
 * UTC time, an event name and key=value fields, ended by a newline. The tests cover when a value
 * gets quotes and escapes, how a line that is too long is cut, how wide text becomes UTF-8, and
 * which lines the parser refuses. Writer and parser must change together, since the expected
 * strings here bind both.
 */
#include "common/event_line.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

// Small numbers show the zero padding: month 3 prints as 03 and 89 ms as .089.
const os::UtcTime kTime{2026, 3, 4, 5, 6, 7, 89};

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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Line("k", c.value), "2026-03-04T05:06:07.089Z e k=" + c.shown + "\n");
    ParsedEvent parsed;
    ASSERT_TRUE(ParseEventLine(Line("k", c.value), &parsed));
    ASSERT_EQ(parsed.fields.size(), 1u);
    // Values shown with a \x escape must still parse, but their content is not compared with the
    // original bytes. The other escapes, such as \n and a doubled backslash, must give back
    // exactly what was written.
    if (c.shown.find("\\x") == std::string::npos) {
      EXPECT_EQ(parsed.fields[0].second, c.value) << "read back as written";
    }
  }
}

TEST(EventLineTest, ALineIsAtMost4KiBAndALongValueSaysItWasCut) {
  std::string long_value(10000, 'a');
  std::string line = FormatEventLine(
      kTime, EventLine("worker-end").Number("pid", 7).Text("error", long_value).Number("x", 1));
  EXPECT_LE(line.size(), kMaxEventLineBytes);
  EXPECT_GE(line.size(), kMaxEventLineBytes - 8) << "cut at the bound, not far before it";
  EXPECT_EQ(line.back(), '\n');
  ParsedEvent parsed;
  ASSERT_TRUE(ParseEventLine(line, &parsed));
  ASSERT_NE(parsed.Find("error"), nullptr);
  const std::string& kept = *parsed.Find("error");
  EXPECT_EQ(kept.substr(kept.size() - 5), "[cut]");
  EXPECT_EQ(parsed.Find("x"), nullptr) << "no room was left for it";

  // Escapes and UTF-8 sequences are never cut in half.
  for (const std::string& unit : {std::string("\xe2\x82\xac"), std::string("\x01")}) {
    std::string many;
    while (many.size() < 9000) many += unit;
    std::string cut = Line("v", many);
    EXPECT_LE(cut.size(), kMaxEventLineBytes);
    std::string body = cut.substr(cut.find("v=\"") + 3);
    // Strips the cut mark, the closing quote and the newline, 7 bytes in all, so that only whole
    // units remain. A cut value is expected in quotes even when its characters alone would not
    // need them.
    body = body.substr(0, body.size() - std::string("[cut]\"\n").size());
    // The control byte is written as the four characters \x01, while the euro sign keeps its 3
    // UTF-8 bytes.
    std::size_t unit_size = unit == "\x01" ? 4 : 3;
    EXPECT_EQ(body.size() % unit_size, 0u) << "a whole number of characters";
  }
}

TEST(EventLineTest, WideTextIsConvertedToUtf8) {
  EXPECT_EQ(FormatEventLine(kTime, EventLine("e").Wide("image", u"C:\\Q\u00e9\\quor.exe")),
            "2026-03-04T05:06:07.089Z e image=\"C:\\\\Q\xc3\xa9\\\\quor.exe\"\n");
  EXPECT_EQ(FormatEventLine(kTime, EventLine("e").Wide("w", u"a\xd800z")),
            "2026-03-04T05:06:07.089Z e w=a\xef\xbf\xbdz\n")
      << "an unpaired surrogate becomes U+FFFD";
}

TEST(EventLineTest, ForeignOrTornLinesAreNotEvents) {
  ParsedEvent parsed;
  // In order: empty, no time, no event name, an unclosed quote, an empty key, text after a closing
  // quote, and a space where the time needs its T.
  for (const char* line : {"", "hello", "2026-03-04T05:06:07.089Z ",
                           "2026-03-04T05:06:07.089Z e k=\"open", "2026-03-04T05:06:07.089Z e =v",
                           "2026-03-04T05:06:07.089Z e k=\"a\"b", "2026-03-04 05:06:07.089Z e"}) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseEventLine(line, &parsed));
  }
  // The CRLF ending is accepted. In the line itself the path has doubled backslashes, so \\x is
  // read as a backslash and an x, not as a hex escape.
  ASSERT_TRUE(
      ParseEventLine("2026-03-04T05:06:07.089Z client pid=4 verdict=denied "
                     "reason=\"image is not C:\\\\x\\\\quor.exe\"\r\n",
                     &parsed));
  EXPECT_EQ(parsed.time, "2026-03-04T05:06:07.089Z");
  EXPECT_EQ(parsed.event, "client");
  ASSERT_EQ(parsed.fields.size(), 3u);
  EXPECT_EQ(*parsed.Find("reason"), "image is not C:\\x\\quor.exe");
}

}  // namespace
}  // namespace quor
