/*
 * Pins down the small text and byte formats around a tunnel's start: the client pipe argument, the
 * three-handle handoff argument, the session token, and the sizes and magic of a tunnel request.
 * The tests call the parsers and formatters directly and share only a constant hex string, so
 * their order does not matter. Many inputs sit on the edge of a range or break a valid form in one
 * place, so a failure points at a single rule.
 */
#include "tunnel/handshake_arguments.h"

#include <gtest/gtest.h>

#include <string>

#include "protocol/tunnel_request.h"

namespace quor {
namespace {

const std::string kHex = "0123456789abcdef0123456789abcdef";

// Leading zeros are allowed in this pid, so "0004" reads as 4, while the handoff parser below
// refuses them. 4294967294 is the highest pid accepted.
TEST(ClientPipeArgumentTest, AcceptsAPidAndThirtyTwoLowercaseHexCharacters) {
  struct Case {
    std::string argument;
    uint32_t pid;
  } cases[] = {{"1234:" + kHex, 1234}, {"0004:" + kHex, 4}, {"4294967294:" + kHex, 4294967294u}};
  for (const Case& c : cases) {
    uint32_t pid = 0;
    const char* hex = nullptr;
    ASSERT_TRUE(ParseClientPipeArgument(c.argument.c_str(), &pid, &hex)) << c.argument;
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(std::string(hex), kHex);
  }
}

TEST(ClientPipeArgumentTest, RefusesEverythingElse) {
  const std::string refused[] = {
      "3:" + kHex,                         // below 4
      "4294967295:" + kHex,                // the largest 32-bit value is no process id
      "99999999999:" + kHex,               // 11 digits
      "9999999999:" + kHex,                // saturates to 4294967295
      ":" + kHex,                          // empty pid
      "12a4:" + kHex,                      // not a digit
      "+1234:" + kHex,                     //
      "1234" + kHex,                       // no colon
      "1234:" + kHex.substr(1),            // 31
      "1234:" + kHex + "0",                // 33
      "1234:" + kHex.substr(0, 31) + "A",  // upper case
      "1234:" + kHex.substr(0, 16) + ":" + kHex.substr(17),  // a second colon
      "",
  };
  for (const std::string& argument : refused) {
    // 77 is a sentinel: a refusal must leave the caller's pid untouched, even when the pid part
    // was good and only the hex was wrong.
    uint32_t pid = 77;
    const char* hex = nullptr;
    EXPECT_FALSE(ParseClientPipeArgument(argument.c_str(), &pid, &hex)) << argument;
    EXPECT_EQ(pid, 77u);
  }
}

// What the client formats is what the worker parses, for every pid a process can have.
TEST(ClientPipeArgumentTest, TheFormatterWritesWhatTheParserReads) {
  for (uint32_t pid : {4u, 1234u, 4294967294u}) {
    ClientPipeArgument argument;
    ASSERT_TRUE(FormatClientPipeArgument(pid, kHex.c_str(), &argument));
    EXPECT_EQ(std::string(argument.c_str()), std::to_string(pid) + ":" + kHex);
    uint32_t parsed = 0;
    const char* hex = nullptr;
    ASSERT_TRUE(ParseClientPipeArgument(argument.c_str(), &parsed, &hex)) << argument.c_str();
    EXPECT_EQ(parsed, pid);
    EXPECT_EQ(std::string(hex), kHex);
  }
  // Here the pid is passed as text. Filling the whole capacity by itself, it leaves no room for
  // the colon and the hex, so the call must fail and leave the result empty instead of cut short.
  ClientPipeArgument argument;
  EXPECT_FALSE(FormatClientPipeArgument(std::string(kClientPipeArgumentCapacity, '1').c_str(),
                                        kHex.c_str(), &argument));
  EXPECT_EQ(argument.size(), 0u);
}

TEST(ServiceHandoffArgumentTest, AcceptsThreeDistinctHandleValues) {
  HandoffHandleValues values;
  ASSERT_TRUE(ParseServiceHandoffArgument("4:8:12", &values));
  EXPECT_EQ(values.pipe, 4u);
  EXPECT_EQ(values.process, 8u);
  EXPECT_EQ(values.event, 12u);
  // 4294967292 is 0xFFFFFFFC, the largest multiple of 4 in 32 bits. The values need not be in
  // rising order.
  ASSERT_TRUE(ParseServiceHandoffArgument("4294967292:1024:8", &values));
  EXPECT_EQ(values.pipe, 4294967292u);
}

TEST(ServiceHandoffArgumentTest, RefusesBadSyntaxAndRepeatedValues) {
  // 6 is refused because it is not a multiple of 4. The three repeats cover each pair: pipe and
  // process, pipe and event, process and event. 4294967300 is 2^32 + 4, which would pass as handle
  // 4 if the parser let it wrap.
  const char* refused[] = {"04:8:12",         "0:8:12",
                           "6:8:12",          "4:4:8",
                           "4:8:4",           "8:4:4",
                           "4:8:12:",         "4:8",
                           "4294967296:8:12", "40000000000:8:12",
                           "4:8:12 ",         " 4:8:12",
                           "4::12",           "",
                           "4:8:0012",        "-4:8:12",
                           "4;8;12",          "4:8:1e2",
                           "4294967300:8:12"};
  for (const char* argument : refused) {
    HandoffHandleValues values;
    EXPECT_FALSE(ParseServiceHandoffArgument(argument, &values)) << argument;
  }
}

TEST(ServiceSessionTokenTest, IsTheProcessIdThenTheTickCountZeroPadded) {
  BoundedText<char, kSessionTokenLength + 1> token;
  ASSERT_TRUE(FormatServiceSessionToken(0x1a2b, 0x123456789abcull, &token));
  // Eight hex digits of process id, then the tick count padded to 24, make 32. A 64-bit tick count
  // fills at most 16 of those, so eight zeros follow the id even at the maximum below.
  EXPECT_STREQ(token.c_str(), "00001a2b000000000000123456789abc");
  ASSERT_TRUE(FormatServiceSessionToken(0, 0, &token));
  EXPECT_STREQ(token.c_str(), "00000000000000000000000000000000");
  ASSERT_TRUE(FormatServiceSessionToken(0xffffffffu, ~0ull, &token));
  EXPECT_STREQ(token.c_str(), "ffffffff00000000ffffffffffffffff");
  EXPECT_EQ(token.size(), 32u);
}

TEST(TunnelRequestHeaderTest, LimitsOfTheThreeSizes) {
  struct Case {
    uint32_t l, g, s;
    bool accepted;
  } cases[] = {
      {1, 0, 0, true},           {67108864, 536870912, 536870912, true},
      {0, 0, 0, false},          {67108865, 0, 0, false},
      {1, 536870913, 0, false},  {1, 0, 536870913, false},
      {0xFFFFFFFF, 0, 0, false},
  };
  for (const Case& c : cases) {
    // The header is three 32-bit numbers, high byte first, so 67108864 (0x04000000) is sent as 04
    // 00 00 00.
    uint8_t bytes[12] = {
        uint8_t(c.l >> 24), uint8_t(c.l >> 16), uint8_t(c.l >> 8), uint8_t(c.l),
        uint8_t(c.g >> 24), uint8_t(c.g >> 16), uint8_t(c.g >> 8), uint8_t(c.g),
        uint8_t(c.s >> 24), uint8_t(c.s >> 16), uint8_t(c.s >> 8), uint8_t(c.s),
    };
    TunnelRequestSizes sizes;
    EXPECT_EQ(ParseTunnelRequestHeader(bytes, &sizes), c.accepted)
        << c.l << " " << c.g << " " << c.s;
    if (c.accepted) {
      EXPECT_EQ(sizes.configuration, c.l);
      EXPECT_EQ(sizes.geoip, c.g);
      EXPECT_EQ(sizes.geosite, c.s);
    }
  }
}

// No length is passed, so a caller must already hold the whole magic. A different version digit or
// letter case is enough for a refusal.
TEST(TunnelRequestHeaderTest, MagicIsExact) {
  EXPECT_TRUE(IsTunnelRequestMagic(reinterpret_cast<const uint8_t*>("QUOR-WORKER/1\n")));
  EXPECT_FALSE(IsTunnelRequestMagic(reinterpret_cast<const uint8_t*>("QUOR-WORKER/2\n")));
  EXPECT_FALSE(IsTunnelRequestMagic(reinterpret_cast<const uint8_t*>("quor-worker/1\n")));
}

}  // namespace
}  // namespace quor
