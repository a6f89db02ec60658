// The explanation a tool gets for a refusal: the rule and the byte where the scan saw the fault.
#include <string>

#include "policy_documents.h"

namespace quor::policy_test {
namespace {

using R = PolicyReason;

// Scans refused documents and checks both the reason and the byte offset that come back. A row
// names its fault by a piece of the text, and Find turns that into an offset, so no row carries a
// counted position. Reasons are compared through PolicyReasonText, which makes a failure readable
// but would let two reasons with equal texts pass for each other. The last test closes that gap by
// requiring a different text for each reason.
struct ReasonCase {
  std::string text;
  R reason;
  // The fault is at the n-th (from 1) occurrence of `marker`, or at the end when it is empty.
  std::string marker;
  // Counts matches in the whole document, including those in the parts the helpers put around the
  // tested member.
  int occurrence = 1;
};

std::size_t Find(const std::string& text, const std::string& marker, int occurrence) {
  // Text that stops too early is reported one past its last byte.
  if (marker.empty()) return text.size();
  // npos + 1 wraps to 0, so the first search starts at the beginning of the text.
  std::size_t at = std::string::npos;
  // Moving on by one byte lets neighbouring brackets count singly. The marker must occur at least
  // `occurrence` times, because a failed search before the last one would start again from 0.
  for (int i = 0; i < occurrence; ++i) at = text.find(marker, at + 1);
  return at;
}

// Valid by itself but not a tun inbound, so a document with only this one fails for lack of tun.
const std::string kOther = Inbound(R"("protocol":"socks","port":1)");

TEST(PolicyReasonTest, EachRuleIsNamedAtItsFault) {
  // Something missing is reported at the start of the object that lacks it, a duplicate at the
  // second key, an unterminated string at its opening quote and a trailing comma at the bracket
  // behind it. Offsets count bytes of the original text, before decoding, and skip white space. In
  // the row with 65 nested arrays the first "[" belongs to "inbounds", so the 66th is the
  // innermost one. The cut at 60 bytes depends on the helpers' layout: it has to end where a comma
  // or brace is due.
  const ReasonCase cases[] = {
      {"", R::kExpectedObject, ""},
      {" \n ", R::kExpectedObject, ""},
      {"[]", R::kExpectedObject, "["},
      {"{}", R::kEmptyTopLevelObject, "{"},
      {Document(TunInbound()) + "\n x", R::kTextAfterTopLevelObject, "x"},
      {R"( {"outbounds":[]})", R::kNoInbounds, "{"},
      {WithMember(R"("log":{})"), R::kTopLevelKeyNotAllowed, "\"log\""},
      {WithMember(R"("file":{})"), R::kForbiddenKey, "\"file\""},
      {WithMember(R"("inbounds":[])"), R::kSecondInbounds, "\"inbounds\"", 2},
      {R"({"inbounds":{}})", R::kExpectedArray, "{", 2},
      {Document(""), R::kExpectedObject, "]"},
      {Document("{ }"), R::kEmptyInbound, "{", 2},
      {Document(kOther), R::kNoTunInbound, "\"inbounds\""},
      {Document(TunInbound() + ", " + TunInbound()), R::kSecondTunInbound, "{\"protocol\"", 2},
      {Document(kOther + "," + Inbound(R"("port":2)")), R::kInboundWithoutProtocol, "{\"port\":2"},
      {Document(Inbound(R"("protocol":"a","protocol":"tun")")), R::kSecondProtocol, "\"protocol\"",
       2},
      {Document(Inbound(R"("protocol":"a","settings":{},"settings":{})")), R::kSecondSettings,
       "\"settings\"", 2},
      {Document(Inbound(R"("protocol":"a","listen":  "@x")")), R::kListenNotAllowed, "\"@x\""},
      {Document(Inbound(R"("protocol":"tun")")), R::kTunInboundWithoutSettings, "{\"protocol\""},
      {Document(Inbound(R"("protocol":"tun","settings":  1)")), R::kTunSettingsNotObject, "1"},
      {Document(TunInbound("")), R::kTunSettingsWithoutName, "{}"},
      {Document(TunInbound(R"("mtu":1)")), R::kTunSettingsWithoutName, "{\"mtu\""},
      {Document(TunInbound(kTunName + "," + kTunName)), R::kSecondTunName, "\"name\"", 2},
      {Document(TunInbound(R"("name": "tun0")")), R::kTunNameNotAllowed, "\"tun0\""},
      {WithOutbounds(R"([{"a":{"tlsSettings":{"KeyLog":1}}}])"), R::kForbiddenKey, "\"KeyLog\""},
      {WithOutbounds(R"([{"a":"ok","b":"unix:/s"}])"), R::kForbiddenString, "\"unix"},
      {WithOutbounds("[\"ok\", \"" + std::string(96, '!') + "ext:x\"]"), R::kCutStringNotJudged,
       "\"!"},
      {WithOutbounds("[{\"" + std::string(120, ' ') + "\":1}]"), R::kCutStringNotJudged, "\"  "},
      {WithOutbounds(Nested(64, "[", "\n  7", "]")), R::kDepthAbove64, "7"},
      {WithOutbounds(Nested(65, "[", "", "]")), R::kDepthAbove64, "[", 66},
      {R"({"inbounds":[{"protocol":"tun)", R::kUnterminatedString, "\"tun"},
      {R"({"inbounds":[{"protocol":"tun\)", R::kUnterminatedString, "\"tun"},
      {WithOutbounds("[\"ab\x01\"]"), R::kControlCharacterInString, "\x01"},
      {WithOutbounds(R"(["ab\x"])"), R::kInvalidEscape, "\\x"},
      {WithOutbounds(R"(["ab\u12x4"])"), R::kInvalidUnicodeEscape, "\\u"},
      {WithOutbounds(R"(["ab\u12"])"), R::kInvalidUnicodeEscape, "\\u"},
      {WithOutbounds("[1, 2 ,\n]"), R::kTrailingComma, "]", 2},
      {WithOutbounds(R"({"a":1,  })"), R::kTrailingComma, "}", 3},
      {Document(TunInbound() + ",  "), R::kTrailingComma, "]"},
      {WithOutbounds("[1 2]"), R::kExpectedCommaOrBracket, "2]"},
      {WithOutbounds(R"({"a":1 "b":2})"), R::kExpectedCommaOrBrace, "\"b\""},
      {WithOutbounds(R"({"a" 1})"), R::kExpectedColon, "1}"},
      {WithOutbounds(R"({"a":})"), R::kExpectedValue, "}", 3},
      {WithOutbounds(R"({1:2})"), R::kExpectedString, "1:"},
      {WithOutbounds("[True]"), R::kExpectedValue, "True"},
      {Document(TunInbound()).substr(0, 60), R::kExpectedCommaOrBrace, ""},
      {R"({"inbounds":[)" + TunInbound() + R"(],"outbounds": )", R::kExpectedValue, ""},
  };
  for (const ReasonCase& c : cases) {
    Outcome outcome = Scan(c.text);
    // Stops the test, since a rejection can only be read from a refused document.
    ASSERT_FALSE(outcome.accepted) << c.text;
    EXPECT_STREQ(PolicyReasonText(outcome.rejection.reason), PolicyReasonText(c.reason)) << c.text;
    EXPECT_EQ(outcome.rejection.offset, Find(c.text, c.marker, c.occurrence)) << c.text;
  }
}

TEST(PolicyReasonTest, ApiRulesAreNamed) {
  // The two members an api object must have, so that a row built on them breaks just one rule.
  const std::string api = R"("tag":"a","services":["statsservice"])";
  // An empty api object is reported at its closing brace, the third in the text after those of the
  // tun settings and the inbound. Duplicates are noticed before their value is read: the second
  // "listen" is the fault, not its "x". The services array takes one entry, so the comma after it
  // is already wrong.
  const ReasonCase cases[] = {
      {WithMember(R"("api": { })"), R::kEmptyApiObject, "}", 3},
      {WithMember(R"("api":{)" + api + ",}"), R::kTrailingComma, "}", 3},
      {WithMember(R"("api":[])"), R::kExpectedObject, "[]"},
      {WithMember(R"("api":{"services":["statsservice"]})"), R::kApiWithoutTag, "{\"services"},
      {WithMember(R"("api":{"tag":"a"})"), R::kApiWithoutServices, "{\"tag"},
      {WithMember(R"("api":{)" + api + R"(,"port":1})"), R::kApiKeyNotAllowed, "\"port\""},
      {WithMember(R"("api":{)" + api + R"(,"tag":"b"})"), R::kSecondApiTag, "\"tag\"", 2},
      {WithMember(R"("api":{)" + api + R"(,"services":[]})"), R::kSecondApiServices, "\"services\"",
       2},
      {WithMember(R"("api":{"listen":"127.0.0.1:10813","listen":"x",)" + api + "}"),
       R::kSecondApiListen, "\"listen\"", 2},
      {WithMember(R"("api":{)" + api + R"(,"listen":"0.0.0.0:10813"})"), R::kApiListenNotAllowed,
       "\"0.0.0.0"},
      {WithMember(R"("api":{"tag":"a","services":["loggerservice"]})"), R::kApiServiceNotAllowed,
       "\"loggerservice"},
      {WithMember(R"("api":{"tag":"a","services":["statsservice" , "x"]})"),
       R::kExpectedCloseBracket, ", \"x"},
      {WithMember(R"("api":{"tag":"a","services":"statsservice"})"), R::kExpectedArray,
       "\"statsservice"},
  };
  for (const ReasonCase& c : cases) {
    Outcome outcome = Scan(c.text);
    ASSERT_FALSE(outcome.accepted) << c.text;
    EXPECT_STREQ(PolicyReasonText(outcome.rejection.reason), PolicyReasonText(c.reason)) << c.text;
    EXPECT_EQ(outcome.rejection.offset, Find(c.text, c.marker, c.occurrence)) << c.text;
  }
}

TEST(PolicyReasonTest, EveryReasonHasItsOwnText) {
  // Must be the highest reason: one added behind it would not be visited. The values also have to
  // run from 0 without gaps.
  const auto last = static_cast<int>(R::kCutStringNotJudged);
  for (int i = 0; i <= last; ++i) {
    // A std::string makes the comparisons below look at the characters and not at pointers.
    std::string text = PolicyReasonText(static_cast<R>(i));
    EXPECT_NE(text, "unknown") << i;
    // Comparing with the earlier reasons only still covers each pair once.
    for (int j = 0; j < i; ++j) EXPECT_NE(text, PolicyReasonText(static_cast<R>(j))) << i;
  }
  // The exact wording is fixed for these three; the other texts only have to differ.
  EXPECT_STREQ(PolicyReasonText(R::kDepthAbove64), "depth above 64");
  EXPECT_STREQ(PolicyReasonText(R::kSecondTunInbound), "second tun inbound");
  EXPECT_STREQ(PolicyReasonText(R::kUnterminatedString), "unterminated string");
}

}  // namespace
}  // namespace quor::policy_test
