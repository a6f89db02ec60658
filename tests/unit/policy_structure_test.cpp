// The shape a configuration must have: the top-level sections, the inbound list with its one
// tun inbound, listen addresses, nesting depth and the scanner's grammar.
#include <string>

#include "policy/tunnel_config.h"
#include "policy_documents.h"

namespace quor::policy_test {
namespace {

// The shortest text the policy accepts. It has to end in its closing brace with nothing after it,
// because one case below cuts the last byte off and puts ",}" in its place.
const std::string kMinimal = Document(TunInbound());

TEST(PolicyTopLevelTest, SectionsAndWhitespace) {
  // The NUL case builds its byte with std::string(1, '\0'), since appending the literal "\0" would
  // append nothing and test the plain document again. The form feed case holds the scanner to
  // JSON's four whitespace characters (space, tab, line feed and carriage return), which is
  // narrower than what isspace accepts.
  const VerdictCase cases[] = {
      {"smallest accepted", kMinimal, true},
      {"whitespace around every token",
       " \t\r\n{ \"inbounds\"\t:\r\n[ {\n\"protocol\" : \"tun\" ,\t\"settings\" : { \"name\"\r: "
       "\"tun_quor\" } } ] }\n\t\r ",
       true},
      {"second object after it", kMinimal + kMinimal, false},
      {"a byte after it", kMinimal + " x", false},
      {"NUL after it", kMinimal + std::string(1, '\0'), false},
      {"form feed is not whitespace", "\f" + kMinimal, false},
      {"empty object", "{}", false},
      {"empty object with whitespace", " { \n } ", false},
      {"empty text", "", false},
      {"array at top", "[" + kMinimal + "]", false},
      {"string at top", "\"inbounds\"", false},
      {"no inbounds", R"({"outbounds":[]})", false},
      {"log section", WithMember(R"("log":{})"), false},
      {"transport section", WithMember(R"("transport":{})"), false},
      {"key that only begins with a section name", WithMember(R"("dnsx":{})"), false},
      {"inbounds in capitals", R"({"INBOUNDS":[)" + TunInbound() + "]}", true},
      {"inbounds with an escaped letter", R"({"in\u0062ounds":[)" + TunInbound() + "]}", true},
      {"inbounds with an escaped capital", R"({"\u0049nbounds":[)" + TunInbound() + "]}", true},
      {"inbounds twice", WithMember(R"("inbounds":[)" + TunInbound() + "]"), false},
      {"outbounds twice", WithMember(R"("outbounds":[],"outbounds":[{"protocol":"freedom"}])"),
       true},
      {"every allowed section",
       WithMember(R"("outbounds":[],"routing":{},"dns":{},"fakedns":[],"stats":{},)"
                  R"("policy":{},"api":{"tag":"api","services":["statsservice"]},)"
                  R"("burstobservatory":{},"observatory":{})"),
       true},
      {"sections before inbounds",
       R"({"dns":{"servers":["1.1.1.1"]},"inbounds":[)" + TunInbound() + "]}", true},
      {"inbounds not an array", R"({"inbounds":)" + TunInbound() + "}", false},
      {"top-level trailing comma", kMinimal.substr(0, kMinimal.size() - 1) + ",}", false},
      {"missing colon", R"({"inbounds"[)" + TunInbound() + "]}", false},
  };
  ExpectVerdicts(cases);
}

// Each inbound needs one non-empty string as its protocol, and exactly one inbound must be tun
// with a settings object naming "tun_quor". Members may come in either order, so what the settings
// contained has to be kept until the protocol is known. That is also why settings may not be
// repeated in a socks inbound.
TEST(PolicyInboundsTest, ExactlyOneTunInbound) {
  // An ordinary inbound that passes by itself but is not tun. Placing it on both sides of the tun
  // inbound shows that the position in the list does not matter, and using it twice without one
  // shows that the list then fails.
  const std::string other =
      Inbound(R"("tag":"socks-in","protocol":"socks","port":10808,"listen":"127.0.0.1",)"
              R"("settings":{"auth":"noauth","udp":true},"sniffing":{"enabled":true,)"
              R"("destOverride":["http","tls"]})");
  // An empty protocol counts as not given: followed by "tun" it is no duplicate and the inbound
  // passes, but alone it leaves the inbound without a protocol. "socks" followed by "tun" fails,
  // because two readers could disagree on which one holds. The adapter name is compared whole and
  // without case, so "TUN_QUOR" passes and "tun_quor0" does not.
  const VerdictCase cases[] = {
      {"empty inbound list", Document(""), false},
      {"empty inbound object", Document("{}"), false},
      {"empty object after the tun inbound", Document(TunInbound() + ",{}"), false},
      {"string as inbound", Document(R"("tun")"), false},
      {"two tun inbounds", Document(TunInbound() + "," + TunInbound()), false},
      {"tun among other inbounds", Document(other + "," + TunInbound() + "," + other), true},
      {"other inbounds only", Document(other + "," + other), false},
      {"trailing comma in the list", Document(TunInbound() + ","), false},
      {"settings before protocol",
       Document(Inbound(R"("settings":{"name":"tun_quor"},"protocol":"tun")")), true},
      {"tun settings with further members",
       Document(TunInbound(R"("mtu":1500,"name":"tun_quor","gateway":["10.0.0.1"],"x":{})")), true},
      {"protocol and name in capitals",
       Document(Inbound(R"("PROTOCOL":"TUN","Settings":{"NAME":"TUN_QUOR"})")), true},
      {"tun without settings", Document(Inbound(R"("protocol":"tun","tag":"t")")), false},
      {"tun with empty settings", Document(TunInbound("")), false},
      {"tun with settings as a string",
       Document(Inbound(R"("protocol":"tun","settings":"tun_quor")")), false},
      {"tun with settings as an array",
       Document(Inbound(R"("protocol":"tun","settings":[{"name":"tun_quor"}])")), false},
      {"tun settings without name", Document(TunInbound(R"("mtu":1500)")), false},
      {"tun name twice", Document(TunInbound(kTunName + "," + kTunName)), false},
      {"tun name of another adapter", Document(TunInbound(R"("name":"tun_other")")), false},
      {"tun name with a suffix", Document(TunInbound(R"("name":"tun_quor0")")), false},
      {"tun name as a number", Document(TunInbound(R"("name":1)")), false},
      {"tun settings twice",
       Document(Inbound(R"("protocol":"tun","settings":{"name":"tun_quor"},)"
                        R"("settings":{"name":"tun_quor"})")),
       false},
      {"settings twice in another inbound",
       Document(TunInbound() + "," + Inbound(R"("protocol":"socks","settings":{},"settings":{})")),
       false},
      {"inbound without protocol", Document(TunInbound() + "," + Inbound(R"("port":1)")), false},
      {"protocol as a number", Document(TunInbound() + "," + Inbound(R"("protocol":5)")), false},
      {"two protocols",
       Document(Inbound(R"("protocol":"socks","protocol":"tun",)"
                        R"("settings":{"name":"tun_quor"})")),
       false},
      {"empty protocol then tun",
       Document(Inbound(R"("protocol":"","protocol":"tun","settings":{"name":"tun_quor"})")), true},
      {"only an empty protocol", Document(TunInbound() + "," + Inbound(R"("protocol":"")")), false},
      {"forbidden protocol string",
       Document(TunInbound() + "," + Inbound(R"("protocol":"unix:/tmp/s")")), false},
      {"forbidden value in tun settings",
       Document(TunInbound(R"("name":"tun_quor","x":"env:HOME")")), false},
      {"tun settings cut short", R"({"inbounds":[{"protocol":"tun","settings":{"name":"tun_quor")",
       false},
  };
  ExpectVerdicts(cases);
}

TEST(PolicyInboundsTest, ListenOnlyOnNetworkAddresses) {
  struct Case {
    // The raw JSON token, quotes and escapes included, so that the last case can supply a bare
    // number where a string is required.
    const char* listen;
    // One verdict serves both placements below, in a socks inbound and in the tun inbound itself.
    bool accepted;
  } cases[] = {
      {R"("127.0.0.1:10813")", true},
      {R"("0.0.0.0")", true},
      {R"("10.1.2.3")", true},
      {R"("")", true},
      {R"("::1")", true},
      {R"("a")", true},
      {R"("1:")", true},
      {R"("/run/quor.sock")", false},
      {R"("@abstract")", false},
      {R"("\\\\.\\pipe\\quor")", false},
      {R"("c:")", false},
      {R"("C:\\Users\\x\\s")", false},
      {R"("z:sock")", false},
      {R"("\u0043:\\x")", false},
      {R"("env:LISTEN")", false},
      {R"(10813)", false},
  };
  for (const Case& c : cases) {
    // The tun inbound comes first and is valid, so the listen value in the second inbound alone
    // decides the verdict.
    std::string text = Document(TunInbound() + "," +
                                Inbound(std::string(R"("protocol":"socks","listen":)") + c.listen));
    EXPECT_EQ(Accepted(text), c.accepted) << c.listen;
    // The tun inbound is held to the same rule.
    text = Document(Inbound(std::string(R"("listen":)") + c.listen +
                            R"(,"protocol":"tun","settings":{"name":"tun_quor"})"));
    // In this text listen stands before protocol, so the rule has to hold before the scanner can
    // know what kind of inbound it is reading.
    EXPECT_EQ(Accepted(text), c.accepted) << "tun " << c.listen;
  }
  // Every occurrence of a repeated listen must pass.
  EXPECT_TRUE(Accepted(Document(TunInbound() + "," +
                                Inbound(R"("protocol":"socks","listen":"1.2.3.4","listen":"")"))));
  // The path comes second here, so checking only the first listen would miss it. The accepted pair
  // above shows that the repetition itself is not what fails.
  EXPECT_FALSE(Accepted(Document(
      TunInbound() + "," + Inbound(R"("protocol":"socks","listen":"1.2.3.4","listen":"/s")"))));
}

// Depth counts values, not brackets alone. In the first case 63 arrays occupy depths 1 to 63 and
// the number inside them is at 64, the last depth allowed; one more array moves the number to 65.
// An empty array has nothing inside it, so 64 of them still fit.
TEST(PolicyDepthTest, ValuesDeeperThan64AreRejected) {
  // The inbound cases start deeper: the list is at depth 1, the inbound object at 2 and its
  // members at 3, so 61 arrays fill 3 to 63 and leave the number at 64. Settings members start at
  // 4, which leaves room for 60. The last two cases go so far past the limit that a scanner
  // recursing once per level without checking could run out of stack.
  const VerdictCase cases[] = {
      // The value of "outbounds" is at depth 1.
      {"number at depth 64", WithOutbounds(Nested(63, "[", "1", "]")), true},
      {"number at depth 65", WithOutbounds(Nested(64, "[", "1", "]")), false},
      {"empty array at depth 64", WithOutbounds(Nested(64, "[", "", "]")), true},
      {"empty array at depth 65", WithOutbounds(Nested(65, "[", "", "]")), false},
      {"empty object at depth 64", WithOutbounds(Nested(64, R"({"a":)", "{}", "}")), false},
      {"empty object at depth 64 via objects", WithOutbounds(Nested(63, R"({"a":)", "{}", "}")),
       true},
      {"member at depth 65", WithOutbounds(Nested(63, R"({"a":)", R"({"a":1})", "}")), false},
      // Inbound members are at depth 3, tun settings members at depth 4.
      {"inbound member reaching 64",
       Document(TunInbound() + "," + Inbound(R"("protocol":"x","m":)" + Nested(61, "[", "1", "]"))),
       true},
      {"inbound member reaching 65",
       Document(TunInbound() + "," + Inbound(R"("protocol":"x","m":)" + Nested(62, "[", "1", "]"))),
       false},
      {"tun settings member reaching 64",
       Document(TunInbound(kTunName + R"(,"m":)" + Nested(60, "[", "1", "]"))), true},
      {"tun settings member reaching 65",
       Document(TunInbound(kTunName + R"(,"m":)" + Nested(61, "[", "1", "]"))), false},
      {"deeply nested without end", WithOutbounds(Nested(200000, "[", "", "")), false},
      {"deeply nested objects", WithOutbounds(Nested(100000, R"({"a":)", "1", "}")), false},
  };
  ExpectVerdicts(cases);
}

// Structure is checked strictly, but bare values are not parsed as numbers or literals. A run of
// characters that can occur in them is enough, which is why "nan", "-" and "truefalse" pass while
// the capitals in "True" and "Infinity" fail.
TEST(PolicyGrammarTest, BareValuesCommasAndForeignSyntax) {
  // Repeated keys are accepted inside outbounds, unlike a repeated "inbounds" at the top. In "[1
  // 2]" the space ends the first value, after which only a comma or the closing bracket may
  // follow.
  const VerdictCase cases[] = {
      {"JSON literals", WithOutbounds(R"([true,false,null,0,-1.5e+3])"), true},
      {"literal-character runs", WithOutbounds(R"([nan,eee,-,+,.,truefalse])"), true},
      {"capitalised literal", WithOutbounds("[True]"), false},
      {"Infinity", WithOutbounds("[Infinity]"), false},
      {"block comment", WithOutbounds("[/* c */ 1]"), false},
      {"line comment", WithOutbounds("[1 // c\n]"), false},
      {"single quotes", WithOutbounds("['x']"), false},
      {"trailing comma in an array", WithOutbounds("[1,2,]"), false},
      {"trailing comma in an object", WithOutbounds(R"([{"a":1,}])"), false},
      {"leading comma", WithOutbounds("[,1]"), false},
      {"missing comma", WithOutbounds("[1 2]"), false},
      {"missing value", WithOutbounds(R"([{"a":}])"), false},
      {"missing colon", WithOutbounds(R"([{"a" 1}])"), false},
      {"number as key", WithOutbounds("[{1:2}]"), false},
      {"repeated nested keys", WithOutbounds(R"([{"a":1,"a":2}])"), true},
      {"empty nested containers", WithOutbounds(R"([[],{},[{}],{"a":[]}])"), true},
      {"unclosed array", WithOutbounds("[1"), false},
      {"value cut by the end", R"({"inbounds":[)" + TunInbound() + R"(],"outbounds":)", false},
  };
  ExpectVerdicts(cases);
}

// The top-level object closes with the very last byte, so every shorter text is incomplete.
// Whitespace after that brace would break the test, as the longest prefix would then be a whole
// document. The text mixes numbers, nested lists and an escape so that cuts fall inside each of
// them.
TEST(PolicyGrammarTest, EveryProperPrefixOfAnAcceptedTextIsRejected) {
  const std::string text = Document(
      TunInbound(R"("mtu":9000,"name":"tun_quor")"),
      R"("outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"a.example",)"
      R"("port":443,"users":[{"id":"0b6c","flow":"xtls-rprx-vision"}]}]}}],)"
      R"("routing":{"rules":[{"domain":["geosite:cn","\u0041b"],"outboundTag":"direct"}]})");
  // Without this check a text refused for some other reason would make every expectation in the
  // loop pass.
  ASSERT_TRUE(Accepted(text));
  for (std::size_t size = 0; size < text.size(); ++size) {
    EXPECT_FALSE(Accepted(text.substr(0, size))) << size;
  }
}

TEST(PolicyGrammarTest, NoTextWithANulByteIsAccepted) {
  // The worker never passes one; the scanner refuses it wherever it stands all the same.
  const std::string text = Document(TunInbound(), R"("dns":{"servers":["1.1.1.1", "x y"]})");
  ASSERT_TRUE(Accepted(text));
  // The bound includes text.size(), so the NUL is also tried after the last byte, as well as
  // before the first, inside strings and between tokens.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    // A fresh copy for each position keeps exactly one NUL in the text.
    std::string with_nul = text;
    with_nul.insert(at, 1, '\0');
    EXPECT_FALSE(Accepted(with_nul)) << at;
  }
}

// Indented like real configurations, with strings and indentation longer than one block, so
// the wide steps carry most of the scan.
TEST(PolicyGrammarTest, IndentedConfigurationWithLongStrings) {
  const std::string indent(24, ' ');
  // Puts `inner` last in the outbound object, behind the long strings and indentation, so a
  // scanner that loses its place in them misjudges what follows. The doubled backslash in "Path"
  // leaves a JSON escape in the text, in the middle of a long string.
  auto config = [&](const std::string& inner) {
    return "{\n  \"inbounds\": [\n    {\n      \"protocol\": \"tun\",\n      \"settings\": {\n"
           "        \"name\": \"tun_quor\"\n      }\n    }\n  ],\n  \"outbounds\": [\n" +
           indent + "{\n" + indent +
           "  \"serverName\": \"a-rather-long-server-name.example.net\",\n" + indent +
           "  \"Path\": \"/ray/\\u0041BCDEFGHIJKLMNOPQRSTUVWXYZ/0123456789?ed=2048\",\n" + indent +
           "  " + inner + "\n" + indent + "}\n  ]\n}\n";
  };
  // The control byte case splits its literal after \x1f because a hex escape takes in every hex
  // digit that follows, and the digits "0123456789" would become part of it. The two "ext:" cases
  // differ in the file named: a custom one is refused however long its name, while geoip.dat is
  // accepted with a long list name.
  const VerdictCase cases[] = {
      {"accepted", config(R"("remarks": "é¦æ¸¯ node with a long description")"), true},
      {"forbidden key after long strings", config(R"("TLSSETTINGS": {"CertificateFile": "x"})"),
       false},
      {"forbidden value behind a long prefix of marks",
       config(R"("domain": ["!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!geoip:ENV:HOME"])"), false},
      {"long external file name", config(R"("ip": ["ext:a-custom-file-name-that-is-long.dat:x"])"),
       false},
      {"long staged file list", config(R"("ip": ["ext:geoip.dat:a-list-name-that-is-very-long"])"),
       true},
      {"control byte deep in a long string",
       config("\"remarks\": \"0123456789abcdefghij\x1f"
              "0123456789\""),
       false},
  };
  ExpectVerdicts(cases);
}

}  // namespace
}  // namespace quor::policy_test
