// The "api" section may only offer the statistics service, on the one local port.
#include <string>

#include "policy_documents.h"

namespace quor::policy_test {
namespace {

// The text is spliced in unescaped right after the key, so a case can end its own value and append
// a second "api" member, as the "twice" rows do.
std::string WithApi(const std::string& api) {
  return WithMember(R"("api":)" + api);
}

TEST(PolicyApiTest, OnlyTheStatisticsService) {
  // Tag and services are required and listen is optional. Keys and the service name match in any
  // case, while the tag may be any string. A repeated "api" member is accepted if each one is
  // valid, so a good first one can't hide a bad second; a key repeated inside one object is
  // refused even with equal values. Most refused rows differ from an accepted one in a single
  // point, which ties the verdict to that point.
  const VerdictCase cases[] = {
      {"tag and service", WithApi(R"({"tag":"api","services":["statsservice"]})"), true},
      {"with the local listen address",
       WithApi(R"({"services":["StatsService"],"listen":"127.0.0.1:10813","tag":"api"})"), true},
      {"keys and service in capitals", WithApi(R"({"TAG":"api","SERVICES":["STATSSERVICE"]})"),
       true},
      {"whitespace inside",
       WithApi(" { \"tag\" : \"a\" ,\n \"services\" : [ \"statsservice\" ] } "), true},
      {"tag is free text", WithApi(R"({"tag":"env:x","services":["statsservice"]})"), true},
      {"twice, both valid",
       WithApi(R"({"tag":"a","services":["statsservice"]},"api":)"
               R"({"tag":"b","services":["statsservice"]})"),
       true},
      {"twice, second invalid",
       WithApi(R"({"tag":"a","services":["statsservice"]},"api":)"
               R"({"tag":"b","services":["handlerservice"]})"),
       false},
      {"without tag", WithApi(R"({"services":["statsservice"]})"), false},
      {"without services", WithApi(R"({"tag":"api"})"), false},
      {"empty", WithApi("{}"), false},
      {"empty with whitespace", WithApi("{ }"), false},
      {"not an object", WithApi(R"([{"tag":"api","services":["statsservice"]}])"), false},
      {"second service", WithApi(R"({"tag":"api","services":["statsservice","handlerservice"]})"),
       false},
      {"same service twice", WithApi(R"({"tag":"api","services":["statsservice","statsservice"]})"),
       false},
      {"other service", WithApi(R"({"tag":"api","services":["handlerservice"]})"), false},
      {"no service", WithApi(R"({"tag":"api","services":[]})"), false},
      {"services as a string", WithApi(R"({"tag":"api","services":"statsservice"})"), false},
      {"service with a suffix", WithApi(R"({"tag":"api","services":["statsservice2"]})"), false},
      {"other key", WithApi(R"({"tag":"api","services":["statsservice"],"x":1})"), false},
      {"forbidden-looking key", WithApi(R"({"tag":"api","services":["statsservice"],"file":1})"),
       false},
      {"trailing comma", WithApi(R"({"tag":"api","services":["statsservice"],})"), false},
      {"tag twice", WithApi(R"({"tag":"a","tag":"b","services":["statsservice"]})"), false},
      {"services twice",
       WithApi(R"({"tag":"a","services":["statsservice"],"services":["statsservice"]})"), false},
      {"listen twice",
       WithApi(R"({"tag":"a","services":["statsservice"],)"
               R"("listen":"127.0.0.1:10813","listen":"127.0.0.1:10813"})"),
       false},
      {"tag as a number", WithApi(R"({"tag":1,"services":["statsservice"]})"), false},
      {"listen as a number", WithApi(R"({"tag":"a","services":["statsservice"],"listen":10813})"),
       false},
      {"key cut to 63 characters",
       WithApi(R"({"tag":"a","services":["statsservice"],")" + std::string(70, 'l') + R"(":1})"),
       false},
  };
  // Each row is scanned with and without an explanation, and a mismatch prints the row's name and
  // text.
  ExpectVerdicts(cases);
}

TEST(PolicyApiTest, ListenOnlyOnTheLocalPort) {
  // Near misses of the one accepted address: another port, another host, no port, a host name, a
  // space on either side, IPv6, nothing at all and a socket path. The value has to match as a
  // whole, without trimming or resolving.
  const char* refused[] = {"127.0.0.1:10814",  "0.0.0.0:10813",    "127.0.0.1",   "localhost:10813",
                           "127.0.0.1:10813 ", " 127.0.0.1:10813", "[::1]:10813", "",
                           "/run/api.sock"};
  for (const char* listen : refused) {
    // The entries hold no quotes or backslashes, so they can be pasted between quotes as they are.
    EXPECT_FALSE(Accepted(WithApi(std::string(R"({"tag":"api","services":["statsservice"],)") +
                                  R"("listen":")" + listen + "\"}")))
        << listen;
  }
  EXPECT_TRUE(Accepted(WithApi(
      R"({"tag":"api","services":["statsservice"],"listen":"\u0031\u00327.0.0.1:10813"})")));
}

}  // namespace
}  // namespace quor::policy_test
