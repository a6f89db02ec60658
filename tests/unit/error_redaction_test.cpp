/*
 * Checks that configuration values are replaced by a mark in an error text. A helper copies a text
 * into a writable buffer of a chosen capacity, runs the redaction in place and returns what stands
 * before the first NUL. Tables of texts and expected results cover long values, JSON escapes,
 * secrets under telling keys and values cut off by the end of the text. The last two tests try the
 * key rule by itself and a capacity above the limit.
 */
#include "tunnel/error_redaction.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quor {
namespace {

// `capacity` counts the NUL, and the text must fit in it.
std::string Redacted(const char* configuration, std::string text, std::size_t capacity = 200) {
  // The redaction edits its buffer in place, so the text is copied and padded with NULs up to
  // `capacity`, which is also the room it has to grow in when the mark is longer than the value.
  std::string buffer = text;
  buffer.resize(capacity, '\0');
  RedactConfigurationValues(configuration, buffer.data(), capacity);
  return std::string(buffer.c_str());
}

TEST(ErrorRedactionTest, TheConfigurationsLongStringValuesNeverReachTheText) {
  // "hunter22" has 8 characters and "proxy.example" 13, and both are masked; "vmess" and "short"
  // have 5 and stay. The spaces around the colon after "password" must not hide its value.
  const char* config =
      R"({"outbounds":[{"protocol":"vmess","settings":{"vnext":[{"address":"proxy.example",)"
      R"("users":[{"id":"5a6f6b3e-9c1d-4e2f-8a7b"}]}]}}],"password" : "hunter22", "x":"short"})";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"an id quoted", "failed to parse ID: invalid UUID: 5a6f6b3e-9c1d-4e2f-8a7b",
       "failed to parse ID: invalid UUID: <redacted>"},
      {"two values, twice", "hunter22 at proxy.example, hunter22",
       "<redacted> at <redacted>, <redacted>"},
      {"short values and keys stay", "unknown config id: vmess in outbounds, password short",
       "unknown config id: vmess in outbounds, password short"},
      {"nothing of it", "failed to listen TCP on 127.0.0.1:1080",
       "failed to listen TCP on 127.0.0.1:1080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(config, c.text), c.shown);
  }
  // The mark is longer than an 8-byte value: the text grows, cut at its capacity.
  EXPECT_EQ(Redacted(config, "x hunter22 hunter22", 20), "x <redacted> <redac");
  // A value the core's text was cut in the middle of: none of it shows.
  EXPECT_EQ(Redacted(config, "invalid UUID: 5a6f6b3e-9c"), "invalid UUID: <redacted>");
  EXPECT_EQ(Redacted(nullptr, "hunter22"), "hunter22");
}

TEST(ErrorRedactionTest, EachFormTheCoreQuotesAndEachSecretKey) {
  const char* config =
      R"({"users":[{"id":"my-own-secr\u00e9t-not-a-uuid"},{"id":"my\/own\/secret\/not\/a\/uuid"},)"
      R"({"id":"say \"hi\" and go"},{"id":"smile\ud83d\ude00-a-lot"},{"id":"half\ud83d-gone-x"}],)"
      R"("password":"hunter2","privateKey":"k1","PreSharedKey":"pskpsk","token":"tok",)"
      R"("note":"abcdefgh","note2":"abcdefgh-and-more","email":"a@b.c","level":"x"})";
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"\\u00e9 decoded", "invalid UUID: my-own-secr\xc3\xa9t-not-a-uuid",
       "invalid UUID: <redacted>"},
      {"\\u00e9 as written", "bad my-own-secr\\u00e9t-not-a-uuid", "bad <redacted>"},
      {"\\/ decoded", "invalid UUID: my/own/secret/not/a/uuid", "invalid UUID: <redacted>"},
      {"\\\" decoded", "invalid UUID: say \"hi\" and go", "invalid UUID: <redacted>"},
      {"\\\" as written (a quoted echo)", "id \"say \\\"hi\\\" and go\"", "id \"<redacted>\""},
      {"a surrogate pair", "smile\xf0\x9f\x98\x80-a-lot!", "<redacted>!"},
      {"an unpaired surrogate as U+FFFD", "half\xef\xbf\xbd-gone-x", "<redacted>"},
      {"a short password anywhere", "auth failed: hunter2, hunter2s",
       "auth failed: <redacted>, <redacted>s"},
      {"secrets of any length under their keys", "k1 pskpsk tok",
       "<redacted> <redacted> <redacted>"},
      {"a tiny secret only where it stands alone", "k1 bk1 k1x", "<redacted> bk1 k1x"},
      {"the longer of two values, whole", "seen abcdefgh-and-more and abcdefgh.",
       "seen <redacted> and <redacted>."},
      {"short values under other keys stay", "level x for a@b.c", "level x for a@b.c"},
      {"cut by the end, past 8 bytes", "invalid UUID: my/own/sec", "invalid UUID: <redacted>"},
      {"cut by the end, a short secret past 4", "auth hunt", "auth <redacted>"},
      {"cut by the end, too little to say", "auth hun", "auth hun"},
  };
  // A 7-byte password is masked even inside "hunter2s", while the 2-byte "k1" is left alone in
  // "bk1" and "k1x". At the end of the text "hunt" is enough to be masked and "hun" is not.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redacted(config, c.text), c.shown);
  }
}

TEST(ErrorRedactionTest, KeysThatNameSecretsWhateverTheirCase) {
  for (const char* key : {"id", "ID", "uuid", "Password", "pass", "passwd", "secret", "key", "psk",
                          "token", "auth", "seed", "privateKey", "preSharedKey", "PRESHAREDKEY",
                          "accessToken", "obfsPassword", "clientSecret"}) {
    EXPECT_TRUE(IsSecretKey(key, std::strlen(key))) << key;
  }
  // Starting like a secret key is not enough: "identity", "authority" and "keys" begin with "id",
  // "auth" and "key" and are still refused.
  for (const char* key :
       {"", "email", "address", "level", "keys", "tag", "identity", "authority"}) {
    EXPECT_FALSE(IsSecretKey(key, std::strlen(key))) << key;
  }
}

TEST(ErrorRedactionTest, ACapacityBeyondTheLimitIsCutThereNeverLeftUnredacted) {
  const char* config = R"({"password":"hunter22"})";
  // 11 + 3000 + 9 = 3020 characters fit the capacity of 4000, yet the result stops at the limit,
  // which counts the NUL. The second password lies past that cut and must go with the tail.
  std::string text = "a hunter22 " + std::string(3000, 'x') + " hunter22";
  std::string shown = Redacted(config, text, 4000);
  EXPECT_EQ(shown.size(), kMaxRedactedText - 1);
  EXPECT_EQ(shown.substr(0, 13), "a <redacted> ");
  EXPECT_EQ(shown.find("hunter"), std::string::npos);
}

}  // namespace
}  // namespace quor
