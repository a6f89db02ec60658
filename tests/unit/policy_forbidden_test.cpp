// Keys and strings that point the core at files, scripts, sockets or the environment, on their
// own and anywhere in a document.
#include "policy/forbidden_text.h"

#include <string>

#include "policy_documents.h"

namespace quor::policy_test {
namespace {

// Checks which text the policy refuses for naming files, scripts, sockets or the environment. Some
// tests call IsForbiddenString, IsForbiddenKey and CutTooShortToJudge directly with text that is
// already lower case and decoded. The others put the text into a whole configuration, so the same
// rules also run behind the reader's decoding, folding and cutting to 95 bytes. The flags point
// opposite ways: true in the direct tables means refused, while true in a VerdictCase means the
// document is accepted. The tests share no state and can run in any order.
TEST(PolicyForbiddenTest, Strings) {
  // Leading spaces and '!' are skipped, then at most one geo prefix, and the rest is compared.
  // "env:" and "unix:" only have to begin that rest, while "xdrive" has to be all of it. An "ext"
  // form passes only when its file is exactly geoip.dat or geosite.dat with a colon behind it, so
  // "ext:geoip.data:x" and "ext-domain:geosite.dat" are forbidden. Marks are not skipped again
  // after the geo prefix: "geoip:!env:x" leaves "!env:x", which matches nothing.
  struct Case {
    const char* value;
    bool forbidden;
  } cases[] = {
      {"", false},
      {"direct", false},
      {"domain:example.com", false},
      {"full:env:x", false},
      {"env:", true},
      {"env:home", true},
      {"unix:/run/s", true},
      {"!env:x", true},
      {" ! !unix:x", true},
      {"xdrive", true},
      {" xdrive", true},
      {"xdrive:", false},
      {"xdrives", false},
      {"axdrive", false},
      {"geosite:cn", false},
      {"geoip:private", false},
      {"!geoip:cn", false},
      {"geosite:", false},
      {"geoip:env:x", true},
      {"geosite:unix:x", true},
      {"!geosite:xdrive", true},
      {"geoip:geosite:env:x", false},  // one geo prefix is skipped, once
      {"geoip:!env:x", false},
      {"ext:geoip.dat:cn", false},
      {"ext:geosite.dat:category-ads", false},
      {"ext-ip:geoip.dat:cn", false},
      {"ext-domain:geosite.dat:cn", false},
      {"ext-site:geosite.dat:cn", false},
      {"geosite:ext:geosite.dat:cn", false},
      {"!geoip:ext-ip:geoip.dat:cn", false},
      {"ext:", true},
      {"ext:custom.dat:list", true},
      {"ext-ip:x", true},
      {"ext-domain:geosite.dat", true},
      {"ext-site:../geoip.dat:cn", true},
      {"geosite:ext:c:/x.dat:y", true},
      {"ext:geoip.dat:", false},
      {"ext:geoip.data:x", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsForbiddenString(c.value), c.forbidden) << c.value;
  }
}

// Keys are held against a list of whole names and also against the string rules, which is why
// "env:x", "xdrive" and "unix:" are here. "xdrivesettings" has to be a listed name, because the
// string rule for "xdrive" does not match longer text.
TEST(PolicyForbiddenTest, Keys) {
  const char* forbidden[] = {"certificatefile", "keyfile",    "masterkeylog", "qlog",
                             "keylog",          "file",       "lua",          "luafile",
                             "script",          "scriptpath", "geodata",      "geodataupdate",
                             "xdrivesettings",  "env:x",      "xdrive",       "unix:"};
  for (const char* key : forbidden) EXPECT_TRUE(IsForbiddenKey(key)) << key;
  // Near misses, such as "keyfiles" with one letter more and "certificatefil" with one less: a
  // comparison by prefix would refuse valid documents. "geosite:" leaves nothing to compare once
  // its prefix is skipped, so it passes.
  const char* allowed[] = {"filename", "keyfiles", "certificatefil", "scripts",      "luas",
                           "geodat",   "tag",      "geosite:",       "xdrivesetting"};
  for (const char* key : allowed) EXPECT_FALSE(IsForbiddenKey(key)) << key;
}

TEST(PolicyForbiddenTest, ForbiddenKeysAtAnyDepthAndInAnyCase) {
  // The key alone decides, whether its value is a string, a number or an empty object, and the
  // same words as values are accepted. The "deep" row stays below the limit of 64 levels, so its
  // refusal comes from the key and not from the depth.
  const VerdictCase cases[] = {
      {"in outbound TLS settings",
       WithOutbounds(R"([{"streamSettings":{"tlsSettings":{"certificates":[{"certificateFile":)"
                     R"("c:/x.pem"}]}}}])"),
       false},
      {"at the top level", WithMember(R"("file":"x")"), false},
      {"in an inbound", Document(TunInbound() + "," + Inbound(R"("protocol":"x","KeyLog":1)")),
       false},
      {"in the tun inbound",
       Document(Inbound(R"("protocol":"tun","qlog":"x",)"
                        R"("settings":{"name":"tun_quor"})")),
       false},
      {"in tun settings", Document(TunInbound(kTunName + R"(,"script":"x")")), false},
      {"in capitals", WithOutbounds(R"([{"LUAFILE":"x"}])"), false},
      {"escaped", WithOutbounds(R"([{"\u006Beyfile":"x"}])"), false},
      {"as a nested key with any value", WithOutbounds(R"({"geodata":{}})"), false},
      {"deep", WithOutbounds(Nested(60, R"({"a":)", R"({"scriptPath":1})", "}")), false},
      {"as a value it is fine", WithOutbounds(R"(["keyFile","file"])"), true},
      {"containing a forbidden key", WithOutbounds(R"([{"fileName":"x","keyFileX":1}])"), true},
      {"key as a forbidden string", WithOutbounds(R"([{"env:x":1}])"), false},
  };
  ExpectVerdicts(cases);
}

// The core matches keys with simple case folding, under which U+212A is 'k' and U+017F is 's'.
TEST(PolicyForbiddenTest, FoldedLookalikesAreCaughtInEveryForm) {
  const char* keys[] = {
      R"(\u212AeyFile)",
      R"(\u212aeyfile)",
      "\xe2\x84\xaa"
      "EYFILE",
      R"(ma\u017FterKeyLog)",
      R"(MA\u017fTERKEYLOG)",
      "ma\xc5\xbftERkeylog",
      R"(\u017Fcript)",
      "\xc5\xbf"
      "criptPath",
      R"(xdrive\u017Fettings)",
      R"(\u212Aeylog)",
      R"(ma\u017Fter\u212Aeylog)",
      R"(qlog)",
      "certificateFile",
      R"(geodataUpdate)",
  };
  for (const char* key : keys) {
    // The key sits two objects deep with the harmless value "v", so nothing but the key can cause
    // the refusal.
    std::string text = WithOutbounds(std::string(R"([{"x":{")") + key + R"(":"v"}}])");
    EXPECT_FALSE(Accepted(text)) << key;
  }
  // Characters that look similar or are direct neighbours, such as U+212B and U+017E, must not
  // fold. The last row escapes the three UTF-8 bytes of U+212A one by one; JSON reads those as
  // three separate characters, not as the Kelvin sign.
  const char* lookalikes[] = {
      R"(\u212BeyFile)",
      R"(\u0138eyFile)",
      "\xe2\x84\xab"
      "eyfile",
      R"(ma\u015FterKeyLog)",
      R"(\u0455cript)",
      "\xc5\xbe"
      "cript",
      R"(\u00e2\u0084\u00aaeyfile)",
  };
  for (const char* key : lookalikes) {
    std::string text = WithOutbounds(std::string(R"([{"x":{")") + key + R"(":"v"}}])");
    // A fold that took in too much would show up here as a refused document.
    EXPECT_TRUE(Accepted(text)) << key;
  }
}

TEST(PolicyForbiddenTest, FoldedLettersCountInEveryComparison) {
  // Folding has to work for allowed names as well as forbidden ones. Unless U+017F becomes 's',
  // "outbounds" would be an unknown top-level key and "statsservice" an unknown service, and both
  // documents would be refused. In the second row the text becomes "geosite:ext:evil.dat:x"; the
  // geo prefix is skipped and evil.dat is not an allowed file.
  const VerdictCase cases[] = {
      {"folded top-level section", WithMember(R"("outbound\u017F":[])"), true},
      {"folded geo prefix before a forbidden file",
       WithOutbounds(R"(["geo\u017Fite:ext:evil.dat:x"])"), false},
      {"folded external prefix", WithOutbounds("[\"ext-\xc5\xbfite:evil.dat:x\"]"), false},
      {"folded api key",
       WithMember(R"("api":{"tag":"a","\u017Fervices":["\u017Ftats)"
                  R"(\u017Fervice"]})"),
       true},
  };
  ExpectVerdicts(cases);
}

TEST(PolicyForbiddenTest, ForbiddenStringsAnywhere) {
  // The long rows depend on the 95 bytes kept. 90 marks and "env:" make 94, so the prefix survives
  // the cut and is found. After 95 spaces nothing of "env:x" is kept, and the document is refused
  // because too little is left to judge. "keyfile" followed by 100 letters still has 88 of them in
  // the copy, so it does not equal the listed key.
  const VerdictCase cases[] = {
      {"env in a routing rule", WithMember(R"("routing":{"rules":[{"domain":["ENV:x"]}]})"), false},
      {"unix behind marks", WithOutbounds(R"([{"address":"! !Unix:/run/s"}])"), false},
      {"xdrive", WithOutbounds(R"(["XDrive"])"), false},
      {"begins with xdrive", WithOutbounds(R"(["xdriveless"])"), true},
      {"geo lists",
       WithMember(R"("routing":{"rules":[{"ip":["geoip:cn","!geoip:private"],)"
                  R"("domain":["geosite:category-ads-all"]}]})"),
       true},
      {"geo prefix hiding env", WithOutbounds(R"(["geoip:env:x"])"), false},
      {"staged external files",
       WithOutbounds(
           R"(["ext:geoip.dat:cn","ext-domain:geosite.dat:x","geosite:ext:geosite.dat:y"])"),
       true},
      {"other external file", WithOutbounds(R"(["ext-site:my.dat:x"])"), false},
      {"external file in capitals", WithOutbounds(R"(["EXT:Custom.dat:x"])"), false},
      {"in the dns section", WithMember(R"("dns":{"servers":[{"address":"unix:/x"}]})"), false},
      {"in an inbound", Document(TunInbound() + "," + Inbound(R"("protocol":"x","tag":"env:a")")),
       false},
      {"cut-off prefix of a long key still rejects",
       WithOutbounds("[{\"" + std::string(90, '!') + "env:" + std::string(20, 'a') + "\":1}]"),
       false},
      {"forbidden text past the kept part",
       WithOutbounds("[\"" + std::string(95, ' ') + "env:x\"]"), false},
      {"long key never equals a listed key",
       WithOutbounds("[{\"" + std::string("keyfile") + std::string(100, 'a') + "\":1}]"), true},
  };
  ExpectVerdicts(cases);
}

// At least 23 bytes must remain after the leading spaces and marks and one geo prefix. 73 marks
// leave 22 of 95 bytes, which is too few. In "geoip:geosite:" with 15 letters the second prefix
// counts as text, and 8 + 15 = 23 is just enough. The function judges the text it is given and
// cannot tell whether it was cut, so it is meant for cut copies only: a short string that fits
// whole would also count as too short.
TEST(PolicyForbiddenTest, CutCopiesWithTooLittleLeftCannotBeJudged) {
  struct Case {
    std::string kept;
    bool too_short;
  } cases[] = {
      {"", true},
      {std::string(95, '!'), true},
      {std::string(23, 'a'), false},
      {std::string(22, 'a'), true},
      {std::string(72, '!') + std::string(23, 'a'), false},
      {std::string(73, '!') + std::string(22, 'a'), true},
      {" ! " + std::string(22, 'a'), true},
      {"geoip:" + std::string(23, 'a'), false},
      {"geoip:" + std::string(22, 'a'), true},
      {"!!geosite:" + std::string(22, 'a'), true},
      {"geosite:" + std::string(23, 'a'), false},
      // One geo prefix is skipped, once: the second is text the rule compares.
      {"geoip:geosite:" + std::string(15, 'a'), false},
      {"geoip:geosite:" + std::string(14, 'a'), true},
      {"geoip:geoip:" + std::string(17, 'a'), false},
      {"regexp:" + std::string(88, 'a'), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CutTooShortToJudge(c.kept), c.too_short) << c.kept;
  }
}

// The core strips every leading '!' of a rule before it looks for "ext:", so text the kept copy
// lost can still name a file; long ordinary strings stay accepted.
TEST(PolicyForbiddenTest, LongStringsAreJudgedOnlyWhenEnoughIsKept) {
  // Refused when it stands at the front of a value; the rows below push it beyond the kept bytes.
  const std::string escape = "ext:../../x.dat:y";
  // The value goes into the JSON text unescaped, so it must not contain quotes or stray
  // backslashes.
  auto ip_rule = [](const std::string& value) {
    return WithMember(R"("routing":{"rules":[{"ip":[")" + value + R"("]}]})");
  };
  auto member_key = [](const std::string& key) {
    return WithOutbounds(R"([{")" + key + R"(":1}])");
  };
  // In the refused rows padding fills the copy. 90 marks and "geoip:" make 96 bytes, so even the
  // colon is lost and only "geoip" is left, 5 bytes. The accepted rows keep enough real text:
  // "geosite:" with a long name keeps 87 letters behind the prefix. In the last row the value
  // begins with 40 letters, so the text far inside is not at a place the rules compare.
  const VerdictCase cases[] = {
      {"marks pushing an external file out of the copy", ip_rule(std::string(95, '!') + escape),
       false},
      {"many more marks", ip_rule(std::string(4000, '!') + escape), false},
      {"spaces and marks", ip_rule(std::string(60, ' ') + std::string(60, '!') + escape), false},
      {"behind a geo prefix", ip_rule(std::string(90, '!') + "geoip:" + escape), false},
      {"as a key", member_key(std::string(100, '!') + "env:x"), false},
      {"as a key in an inbound",
       Document(TunInbound() + "," +
                Inbound(R"("protocol":"x",")" + std::string(96, ' ') + R"(unix:/s":1)")),
       false},
      {"as the protocol",
       Document(TunInbound() + "," +
                Inbound(R"("protocol":")" + std::string(95, '!') + R"(ext:x")")),
       false},
      {"as a listen address",
       Document(TunInbound() + "," +
                Inbound(R"("protocol":"x","listen":")" + std::string(95, ' ') + R"(unix:/s")")),
       false},
      {"in the tun settings",
       Document(TunInbound(kTunName + R"(,"a":")" + std::string(99, '!') + escape + "\"")), false},
      {"a long regexp domain",
       WithMember(R"("routing":{"rules":[{"domain":["regexp:)" + std::string(300, 'a') +
                  R"("]}]})"),
       true},
      {"a geosite list with a long name", ip_rule("geosite:" + std::string(200, 'c')), true},
      {"marks before a long list name", ip_rule("!geoip:" + std::string(120, 'c')), true},
      {"a long key", member_key(std::string(300, 'k')), true},
      {"a long value with forbidden text far inside",
       WithOutbounds("[\"" + std::string(40, 'a') + std::string(100, '!') + escape + "\"]"), true},
  };
  ExpectVerdicts(cases);
}

// The kept length of keys and values is 95 normalised bytes, with the folded letters counted as
// one byte each: a copy one byte shorter or longer changes a verdict below.
TEST(PolicyForbiddenTest, KeysAndValuesKeepNinetyFiveBytes) {
  auto value = [](const std::string& text) { return WithOutbounds("[\"" + text + "\"]"); };
  auto key = [](const std::string& text) { return WithOutbounds("[{\"" + text + "\":1}]"); };
  // Each pair sits on either side of a limit. 95 marks fit uncut and pass although nothing else is
  // there, because the 23-byte rule applies to cut copies only; 96 marks are cut and refused. 72
  // marks and 24 letters lose one letter and keep 23, while 73 and 23 keep 22. With 91 marks,
  // "env:" ends exactly at byte 95 and is refused by the string rule without a cut.
  const VerdictCase cases[] = {
      {"95 marks fit", value(std::string(95, '!')), true},
      {"96 marks are cut", value(std::string(96, '!')), false},
      {"95 spaces as a key fit", key(std::string(95, ' ')), true},
      {"96 spaces as a key are cut", key(std::string(96, ' ')), false},
      {"a folded letter as the 95th byte", value(std::string(94, '!') + "\\u212A"), true},
      {"a raw folded letter as the 96th byte", value(std::string(95, '!') + "\xc5\xbf"), false},
      {"23 bytes left in a cut copy", value(std::string(72, '!') + std::string(24, 'a')), true},
      {"22 bytes left in a cut copy", value(std::string(73, '!') + std::string(23, 'a')), false},
      {"23 bytes left behind a geo prefix",
       key(std::string(64, ' ') + "geosite:" + std::string(24, 'a')), true},
      {"22 bytes left behind a geo prefix",
       key(std::string(65, ' ') + "geosite:" + std::string(23, 'a')), false},
      {"a forbidden prefix ending at the 95th byte", value(std::string(91, '!') + "env:"), false},
      {"the inbound protocol keeps 95",
       Document(TunInbound() + "," + Inbound(R"("protocol":")" + std::string(95, '!') + "\"")),
       true},
      {"the inbound listen keeps 95",
       Document(TunInbound() + "," +
                Inbound(R"("protocol":"x","listen":")" + std::string(96, '!') + "\"")),
       false},
  };
  ExpectVerdicts(cases);
}

}  // namespace
}  // namespace quor::policy_test
