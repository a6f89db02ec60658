/*
 * Pins how the text of a failed start is sorted into a one-byte status, including which rule wins
 * when several match.
 */
#include "tunnel/core_start.h"

#include <gtest/gtest.h>

namespace quor {
namespace {

// 'W' needs the commit call together with the in-use code, whether named, signed, unsigned or in
// lower-case hex, and beats the DLL name ('L'), which beats the adapter errors ('A'). The closing
// parenthesis matters: "(os error 2)" is 'A', but "(os error 22)" and an unclosed "(os error 21"
// fall through to 'E'.
TEST(StartErrorClassTest, FirstMatchingRuleWins) {
  struct Case {
    const char* text;
    char status;
  } cases[] = {
      {"FwpmTransactionCommit0 failed: FWP_E_IN_USE", 'W'},
      {"FwpmTransactionCommit0: -2144206838", 'W'},
      {"FwpmTransactionCommit0: 2150760458", 'W'},
      {"FwpmTransactionCommit0: 0x8032000a", 'W'},
      {"FwpmTransactionCommit0: 0x8032000A", 'E'},  // case-sensitive
      {"FWP_E_IN_USE without the call", 'E'},
      {"FwpmTransactionCommit0 FWP_E_IN_USE loading wintun.dll", 'W'},
      {"failed to load wintun.dll", 'L'},
      {"Wintun adapter: os error 1247 and wintun.dll", 'L'},
      {"os error 1247", 'A'},
      {"create Wintun adapter (os error 21)", 'A'},
      {"create Wintun adapter (os error 2)", 'A'},
      {"create Wintun adapter (os error 32)", 'A'},
      {"create Wintun adapter (os error 170)", 'A'},
      {"create Wintun adapter (os error 22)", 'E'},
      {"create Wintun adapter (os error 21", 'E'},
      {"create wintun adapter (os error 21)", 'E'},
      {"os error 21)", 'E'},
      {"", 'E'},
      {"config: unknown field", 'E'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ClassifyStartError(c.text), static_cast<uint8_t>(c.status)) << c.text;
  }
}

}  // namespace
}  // namespace quor
