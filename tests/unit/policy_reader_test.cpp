// How strings are read: decoded, folded, cut to their buffer, and refused when malformed.
#include "policy/json_reader.h"

#include <cstring>
#include <memory>
#include <string>

#include "policy_documents.h"

namespace quor::policy_test {
namespace {

struct Read {
  bool ok;
  std::string stored;
  std::size_t consumed;
  bool cut;
};

// Reads one string with the given lanes from an allocation that ends right after the text or,
// with `padding`, holds more text after it (so the wide steps see full blocks).
template <typename Lanes>
Read ReadStringWith(const std::string& text, std::size_t capacity, bool padding) {
  std::string bytes = padding ? text + std::string(40, 'x') : text;
  std::unique_ptr<char[]> exact(new char[bytes.size()]);
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  JsonCursor cursor{exact.get(), exact.get() + bytes.size(), nullptr};
  char buffer[96];
  std::memset(buffer, 0x55, sizeof buffer);
  std::string_view view;
  bool cut = false;
  json_detail::SkipJsonWhitespaceWith<Lanes>(cursor);
  bool ok = json_detail::ReadJsonStringHereWith<Lanes>(cursor, buffer, capacity, &view, &cut);
  Read read{ok, ok ? std::string(view) : "", static_cast<std::size_t>(cursor.current - exact.get()),
            ok && cut};
  if (ok) {
    EXPECT_EQ(view.data(), buffer);
    EXPECT_EQ(buffer[view.size()], '\0') << "no NUL after " << text;
    EXPECT_LT(view.size(), capacity);
  }
  return read;
}

// The same reading by both kinds of lanes, with and without text after it.
Read ReadString(const std::string& text, std::size_t capacity = 96) {
  Read first = ReadStringWith<lanes::NativeLanes>(text, capacity, false);
  for (bool padding : {false, true}) {
    for (const Read& other : {ReadStringWith<lanes::WordLanes>(text, capacity, padding),
                              ReadStringWith<lanes::NativeLanes>(text, capacity, padding)}) {
      EXPECT_EQ(other.ok, first.ok) << text;
      EXPECT_EQ(other.stored, first.stored) << text;
      if (first.ok) {
        EXPECT_EQ(other.consumed, first.consumed) << text;
        EXPECT_EQ(other.cut, first.cut) << text;
      }
    }
  }
  return first;
}

TEST(PolicyReaderTest, DecodesAndNormalises) {
  struct Case {
    std::string text;
    std::string stored;
  } cases[] = {
      {R"("")", ""},
      {R"("Inbounds")", "inbounds"},
      {R"("AZaz@[`{~")", "azaz@[`{~"},
      {R"("\u0041\u005a\u005B\u007e")", "az[~"},
      {R"("\u0000\u001F\u007f\u0080\u00e9\uFFFF")", std::string(6, '\x01')},
      {R"("\b\f\n\r\t")", std::string(5, '\x01')},
      {R"("\\\/\"")", R"(\/")"},
      {"\"\x7f\x80\xff\xc3\xa9\"", std::string(5, '\x01')},
      {"  \t\"x\"", "x"},
      // The two code points the core folds to ASCII letters, escaped in either case or raw.
      {R"("\u212AeyFile")", "keyfile"},
      {R"("\u212aEYFILE")", "keyfile"},
      {"\"\xe2\x84\xaa"
       "eyfile\"",
       "keyfile"},
      {R"("ma\u017FterKeyLog")", "masterkeylog"},
      {R"("MA\u017fTERKEYLOG")", "masterkeylog"},
      {"\"ma\xc5\xbfterkeylog\"", "masterkeylog"},
      {"\"\xe2\x84\xaa\xc5\xbf\"", "ks"},
      // Their neighbours, and broken sequences, stay 0x01 per code or byte.
      {R"("\u212B\u2129\u017E\u0180\u0130\u0131")", std::string(6, '\x01')},
      {"\"\xe2\x84\xab\"", std::string(3, '\x01')},
      {"\"\xe2\x84\"", std::string(2, '\x01')},
      {"\"\xe2\xaa\x84\"", std::string(3, '\x01')},
      {"\"\xc5\xbe\xc5\"", std::string(3, '\x01')},
      {"\"\xc4\xb1\"", std::string(2, '\x01')},
      {R"("\u00e2\u0084\u00aa")", std::string(3, '\x01')},
  };
  for (const Case& c : cases) {
    Read read = ReadString(c.text);
    EXPECT_TRUE(read.ok) << c.text;
    EXPECT_EQ(read.stored, c.stored) << c.text;
    EXPECT_EQ(read.consumed, c.text.size()) << c.text;
    EXPECT_FALSE(read.cut) << c.text;
  }
}

// Cut exactly when a stored byte was dropped, whichever step dropped it: the plain run of the
// wide step, an escape, a folded letter or a raw byte above 0x7E.
TEST(PolicyReaderTest, TheCopySaysWhenItWasCut) {
  struct Case {
    std::string body;
    std::size_t capacity;
    bool cut;
  } cases[] = {
      {std::string(95, 'a'), 96, false},
      {std::string(96, 'a'), 96, true},
      {std::string(63, 'a'), 64, false},
      {std::string(64, 'a'), 64, true},
      {std::string(95, 'a') + "\\n", 96, true},
      {std::string(95, 'a') + "\\u0041", 96, true},
      {std::string(95, 'a') + "\xe2\x84\xaa", 96, true},
      {std::string(95, 'a') + "\xff", 96, true},
      {std::string(94, 'a') + "\\u017F", 96, false},
      {std::string(94, 'a') + "\xc5\xbf", 96, false},
      {std::string(300, '!'), 96, true},
      // Whole blocks dropped, then the closing quote at the start of a block.
      {std::string(103, 'a'), 96, true},
      {std::string(111, 'a'), 96, true},
      {std::string(110, ' ') + "\\\"", 96, true},
  };
  for (const Case& c : cases) {
    Read read = ReadString("\"" + c.body + "\"", c.capacity);
    ASSERT_TRUE(read.ok) << c.body;
    EXPECT_EQ(read.cut, c.cut) << c.body << " in " << c.capacity;
  }
}

TEST(PolicyReaderTest, LongStringsAreCutButStillValidated) {
  std::string long_text = "\"" + std::string(200, 'A') + "\"";
  EXPECT_EQ(ReadString(long_text).stored, std::string(95, 'a'));
  EXPECT_EQ(ReadString(long_text, 64).stored, std::string(63, 'a'));
  EXPECT_EQ(ReadString(long_text).consumed, long_text.size());
  // A folded letter is one stored byte, also right at the cut.
  EXPECT_EQ(ReadString("\"" + std::string(94, 'a') + "\xe2\x84\xaa" + "zz\"").stored,
            std::string(94, 'a') + "k");
  EXPECT_EQ(ReadString("\"" + std::string(94, 'a') + "\\u017F" + "zz\"").stored,
            std::string(94, 'a') + "s");
  EXPECT_EQ(ReadString("\"" + std::string(95, 'a') + "\xc5\xbf\"").stored, std::string(95, 'a'));
  // The dropped part must still be well formed.
  EXPECT_FALSE(ReadString("\"" + std::string(120, 'a') + "\\x\"").ok);
  EXPECT_FALSE(ReadString("\"" + std::string(120, 'a') + "\x01\"").ok);
  EXPECT_FALSE(ReadString("\"" + std::string(120, 'a')).ok);
  EXPECT_FALSE(ReadString("\"" + std::string(120, 'a') + "\\u12").ok);
}

TEST(PolicyReaderTest, MalformedStringsAreRefused) {
  const std::string cases[] = {
      "x\"a\"",
      "",
      "   ",
      "\"",
      "\"abc",
      "\"abc\\",
      "\"\\x\"",
      "\"\\U0041\"",
      "\"\\'\"",
      "\"\\0\"",
      "\"\\a\"",
      "\"\\u12\"",
      "\"\\u",
      "\"\\u004",
      "\"\\u00G1\"",
      "\"\\u+041\"",
      "\"\\u 041\"",
      "\"\\u-041\"",
      "\"a\nb\"",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\x1f\"",
      "\"\x01\"",
      "\"\xe2\x84",
      "\"\xc5",
  };
  for (const std::string& text : cases) {
    EXPECT_FALSE(ReadString(text).ok) << text;
  }
}

TEST(PolicyReaderTest, StringsInsideDocumentsFollowTheSameRules) {
  const VerdictCase cases[] = {
      {"escaped non-ASCII and raw UTF-8", WithOutbounds("[\"\\u00e9\",\"\xc3\xa9\",\"a\\nb\"]"),
       true},
      {"invalid UTF-8 is not validated", WithOutbounds("[\"\xff\xfe\x80\"]"), true},
      {"unknown escape", WithOutbounds(R"(["\q"])"), false},
      {"short unicode escape", WithOutbounds(R"(["\u00e"])"), false},
      {"raw tab in a string", WithOutbounds("[\"a\tb\"]"), false},
      {"raw control byte in a key", WithOutbounds("[{\"a\x01\":1}]"), false},
      {"string not closed", WithOutbounds(R"(["abc])"), false},
  };
  ExpectVerdicts(cases);
}

}  // namespace
}  // namespace quor::policy_test
