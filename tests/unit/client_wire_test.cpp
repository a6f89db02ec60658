// The client library's encoders against the worker's own parsers, and its reply and status
// decoders against the tables of the protocols.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "client/wire.h"
#include "common/big_endian.h"
#include "core/standalone.h"
#include "protocol/firewall_command_text.h"
#include "protocol/tunnel_request.h"
#include "support/fake_test.h"

namespace quor::client {
namespace {

TEST(ClientWire, TunnelHeaderIsWhatTheWorkerParses) {
  struct Case {
    uint32_t l, g, s;
    bool accepted;
  };
  // The rows sit on the edges of the limits: 67108864 passes for l and 67108865 does not,
  // 536870912 passes for g and 536870913 does not. Zero is refused for l but fine for g and s. The
  // four different bytes of 0x01020304 would reveal a swapped byte order.
  const Case cases[] = {{1, 0, 0, true},
                        {67108864, 536870912, 536870912, true},
                        {4660, 0x01020304, 7, true},
                        {0, 0, 0, false},
                        {67108865, 0, 0, false},
                        {1, 536870913, 0, false}};
  for (const Case& c : cases) {
    uint8_t header[kTunnelHeaderSize];
    EncodeTunnelHeader(c.l, c.g, c.s, header);
    EXPECT_TRUE(IsTunnelRequestMagic(header));
    TunnelRequestSizes sizes;
    // The parser expects the bytes after the magic, so the magic is checked separately above and
    // skipped here.
    ASSERT_EQ(ParseTunnelRequestHeader(header + kTunnelRequestMagicSize, &sizes), c.accepted)
        << c.l << " " << c.g << " " << c.s;
    if (c.accepted) {
      EXPECT_EQ(sizes.configuration, c.l);
      EXPECT_EQ(sizes.geoip, c.g);
      EXPECT_EQ(sizes.geosite, c.s);
    }
  }
}

// The library refuses exactly what the worker would: its check is the worker's rule.
TEST(ClientWire, ConfigurationCheckMatchesTheLimits) {
  // The explicit length 3 keeps the NUL and the closing brace; without it the string would end
  // after "{".
  const std::string nul("{\0}", 3);
  EXPECT_EQ(CheckConfiguration("{}", 2), QUOR_FAULT_NONE);
  EXPECT_EQ(CheckConfiguration(nul.data(), nul.size()), QUOR_FAULT_CONFIG_NUL);
  EXPECT_EQ(CheckConfiguration("{}", 0), QUOR_FAULT_CONFIG_LENGTH);
  // The literal holds only two characters and its terminator, so the length has to be judged
  // before the bytes are scanned. A scan coming first would meet the terminator and report
  // QUOR_FAULT_CONFIG_NUL instead.
  EXPECT_EQ(CheckConfiguration("{}", QUOR_MAX_CONFIG_LENGTH + 1), QUOR_FAULT_CONFIG_LENGTH);
  EXPECT_EQ(CheckConfiguration(nullptr, 2), QUOR_FAULT_NULL_ARGUMENT);
}

class ClientFrame : public fake::FakeOsTest {};

// The frame the library writes is one the standalone worker reads and runs unchanged.
TEST_F(ClientFrame, StandaloneWorkerRunsTheEncodedFrame) {
  fake::FakeCore& core = fake::InstallFakeCore();
  const std::string config = "{\"inbounds\":[]}";
  uint8_t header[kFrameHeaderSize];
  EncodeFrameHeader(static_cast<uint32_t>(config.size()), header);
  // Passing the header's size copies all of it, including zero bytes, which would otherwise end
  // the string early. Input and signal are both arranged before the run, because the test gets no
  // further turn until RunStandaloneCore returns.
  fake::SetStdin(std::string(reinterpret_cast<char*>(header), sizeof header) + config);
  fake::RaiseSignalAt(500, SIGINT);
  EXPECT_EQ(RunStandaloneCore(), 0) << fake::StderrText();
  EXPECT_THAT(core.configurations, ::testing::ElementsAre(config));
}

// Takes a request apart as magic, two-byte big-endian text length, then text, and returns the
// tokens the worker's splitter finds. The size must cover at least the magic and the length field,
// or the subtraction wraps around. A refused text gives an empty list and a false ok.
std::vector<std::string> SplitByWorker(const uint8_t* request, std::size_t size, bool* ok) {
  std::string text(reinterpret_cast<const char*>(request) + kFirewallRequestMagicSize + 2,
                   size - kFirewallRequestMagicSize - 2);
  EXPECT_EQ(ReadBigEndian16(request + kFirewallRequestMagicSize), text.size());
  // Added after the length comparison, so from here on the text's real length is size() - 1.
  text.push_back('\0');
  FirewallTokens tokens;
  *ok = IsValidFirewallTextLength(text.size() - 1) &&
        SplitFirewallCommandText(text.data(), text.size() - 1, &tokens);
  std::vector<std::string> out;
  // Tokens are read only after a successful split, and copied into strings while the local text
  // still exists.
  for (std::size_t i = 0; *ok && i < tokens.count; ++i) out.push_back(tokens.items[i]);
  return out;
}

TEST(ClientWire, FirewallRequestIsWhatTheWorkerSplits) {
  const std::string long_token(1024, 'a');
  // One token of 1024 bytes fills the text limit and 16 tokens is the highest count; the refused
  // cases below go one past each.
  std::vector<std::vector<std::string>> accepted = {
      {"advfirewall", "show", "allprofiles", "firewallpolicy"},
      {long_token},
      std::vector<std::string>(16, "x"),
      {"name=QuorKillSwitch_Allow_TUN", "program=", "!#$%&'()*+,-./~"}};
  for (const auto& tokens : accepted) {
    std::vector<const char*> pointers;
    // The pointers borrow from the strings in the list, so the loops must go by reference; a
    // copied t would leave them dangling.
    for (const std::string& t : tokens) pointers.push_back(t.c_str());
    uint8_t request[kFirewallRequestMax];
    std::size_t size = 0;
    ASSERT_EQ(EncodeFirewallRequest(pointers.data(), pointers.size(), request, &size),
              QUOR_FAULT_NONE);
    EXPECT_EQ(std::memcmp(request, "QUOR-FIREWALL/1\n", 16), 0);
    bool ok = false;
    EXPECT_EQ(SplitByWorker(request, size, &ok), tokens);
    EXPECT_TRUE(ok);
  }
}

TEST(ClientWire, FirewallTokensTheProtocolCannotCarryAreRefused) {
  struct Case {
    std::vector<std::string> tokens;
    QUOR_FAULT fault;
  };
  // Space and 0x7f lie just outside the accepted bytes on either side, and the double quote is
  // refused although it is printable. The last row fails on the separator: 512 + 1 + 512 is 1025,
  // one over the limit.
  const std::vector<Case> cases = {
      {{}, QUOR_FAULT_TOKEN_COUNT},
      {std::vector<std::string>(17, "x"), QUOR_FAULT_TOKEN_COUNT},
      {{"show", ""}, QUOR_FAULT_TOKEN_BYTE},
      {{"a b"}, QUOR_FAULT_TOKEN_BYTE},
      {{"a\nb"}, QUOR_FAULT_TOKEN_BYTE},
      {{"a\"b"}, QUOR_FAULT_TOKEN_BYTE},
      {{"a\tb"}, QUOR_FAULT_TOKEN_BYTE},
      {{"caf\xc3\xa9"}, QUOR_FAULT_TOKEN_BYTE},
      {{"a\x7f"}, QUOR_FAULT_TOKEN_BYTE},
      {{std::string(1025, 'a')}, QUOR_FAULT_TEXT_LENGTH},
      {{std::string(512, 'a'), std::string(512, 'b')}, QUOR_FAULT_TEXT_LENGTH},
  };
  for (const Case& c : cases) {
    std::vector<const char*> pointers;
    for (const std::string& t : c.tokens) pointers.push_back(t.c_str());
    uint8_t request[kFirewallRequestMax];
    // Starts nonzero to prove that a refusal resets the size to 0, so a caller who ignores the
    // fault has nothing to send.
    std::size_t size = 99;
    EXPECT_EQ(EncodeFirewallRequest(pointers.data(), pointers.size(), request, &size), c.fault)
        << ::testing::PrintToString(c.tokens);
    EXPECT_EQ(size, 0u);
  }
  // Exactly at the limit: 512 + LF + 511.
  std::string a(512, 'a'), b(511, 'b');
  const char* two[] = {a.c_str(), b.c_str()};
  uint8_t request[kFirewallRequestMax];
  std::size_t size = 0;
  EXPECT_EQ(EncodeFirewallRequest(two, 2, request, &size), QUOR_FAULT_NONE);
  // The 2 is the length field, and 1024 is the text with its separator counted.
  EXPECT_EQ(size, kFirewallRequestMagicSize + 2 + 1024);
}

TEST(ClientWire, FirewallRepliesAreJudgedWhole) {
  // Builds a K reply: status byte, four-byte big-endian exit code, two-byte announced length,
  // output. The announced length is a separate argument so that it can disagree with the output.
  // For example, k(1, "Ok.\r\n", 5) gives 4B 00 00 00 01 00 05 and then the five characters.
  auto k = [](uint32_t code, const std::string& output, std::size_t announced) {
    std::string r = "K";
    for (int shift : {24, 16, 8, 0}) r.push_back(static_cast<char>((code >> shift) & 0xFF));
    r.push_back(static_cast<char>((announced >> 8) & 0xFF));
    r.push_back(static_cast<char>(announced & 0xFF));
    return r + output;
  };
  struct Case {
    std::string bytes;
    QUOR_RESULT result;
    QUOR_FAULT fault;
  };
  // QUOR_OK covers X and E as well as K, so the result alone does not tell which status arrived.
  // No bytes at all means a closed connection, not a short reply. With 4 announced, three bytes
  // are short and five are trailing, while 4097 is refused even though every announced byte is
  // there.
  const std::vector<Case> cases = {
      {k(1, "Ok.\r\n", 5), QUOR_OK, QUOR_FAULT_NONE},
      {k(0, "", 0), QUOR_OK, QUOR_FAULT_NONE},
      {k(0, std::string(4096, 'o'), 4096), QUOR_OK, QUOR_FAULT_NONE},
      {"X", QUOR_OK, QUOR_FAULT_NONE},
      {"E", QUOR_OK, QUOR_FAULT_NONE},
      {"D", QUOR_DENIED, QUOR_FAULT_NONE},
      {"", QUOR_CONNECTION_CLOSED, QUOR_FAULT_NONE},
      {"XK", QUOR_PROTOCOL_ERROR, QUOR_FAULT_TRAILING_BYTES},
      {std::string("D\0", 2), QUOR_PROTOCOL_ERROR, QUOR_FAULT_TRAILING_BYTES},
      {"R", QUOR_PROTOCOL_ERROR, QUOR_FAULT_UNKNOWN_STATUS},
      {std::string("K\0\0", 3), QUOR_PROTOCOL_ERROR, QUOR_FAULT_SHORT_REPLY},
      {k(0, "abc", 4), QUOR_PROTOCOL_ERROR, QUOR_FAULT_SHORT_REPLY},
      {k(0, "abcde", 4), QUOR_PROTOCOL_ERROR, QUOR_FAULT_TRAILING_BYTES},
      {k(0, std::string(4097, 'o'), 4097), QUOR_PROTOCOL_ERROR, QUOR_FAULT_LENGTH_OVER_LIMIT},
  };
  for (const Case& c : cases) {
    QUOR_FIREWALL_REPLY reply{};
    QUOR_FAULT fault = QUOR_FAULT_NONE;
    EXPECT_EQ(DecodeFirewallReply(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                  &reply, &fault),
              c.result)
        << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(fault, c.fault) << ::testing::PrintToString(c.bytes);
  }
  // An exit code with the top bit set has to come back as the same unsigned value.
  std::string ok = k(0xFFFFFFFE, "Ok.", 3);
  QUOR_FIREWALL_REPLY reply{};
  QUOR_FAULT fault;
  DecodeFirewallReply(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), &reply, &fault);
  EXPECT_EQ(reply.status, 'K');
  EXPECT_EQ(reply.exit_code, 0xFFFFFFFEu);
  // Reads the output by its length, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(reply.output, reply.output_length), "Ok.");
}

TEST(ClientWire, StatusBytesMapToTheirResults) {
  // The two results are for the same byte with the flag of TunnelStatusResult true (service) and
  // false (v1). They differ only for B and D, which are protocol errors when the flag is false. K
  // belongs to firewall replies and is refused here, and the lowercase r shows that case matters.
  struct Case {
    uint8_t byte;
    QUOR_RESULT service, v1;
  };
  const Case cases[] = {
      {'R', QUOR_TUNNEL_RUNNING, QUOR_TUNNEL_RUNNING},
      {'C', QUOR_CONFIG_REFUSED, QUOR_CONFIG_REFUSED},
      {'E', QUOR_TUNNEL_FAILED, QUOR_TUNNEL_FAILED},
      {'W', QUOR_FILTERING_CONFLICT, QUOR_FILTERING_CONFLICT},
      {'A', QUOR_ADAPTER_FAILURE, QUOR_ADAPTER_FAILURE},
      {'L', QUOR_WINTUN_MISSING, QUOR_WINTUN_MISSING},
      {'B', QUOR_BUSY, QUOR_PROTOCOL_ERROR},
      {'D', QUOR_DENIED, QUOR_PROTOCOL_ERROR},
      {'K', QUOR_PROTOCOL_ERROR, QUOR_PROTOCOL_ERROR},
      {'r', QUOR_PROTOCOL_ERROR, QUOR_PROTOCOL_ERROR},
      {0, QUOR_PROTOCOL_ERROR, QUOR_PROTOCOL_ERROR},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TunnelStatusResult(c.byte, true), c.service) << c.byte;
    EXPECT_EQ(TunnelStatusResult(c.byte, false), c.v1) << c.byte;
  }
}

}  // namespace
}  // namespace quor::client
