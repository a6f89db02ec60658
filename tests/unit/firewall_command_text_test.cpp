/*
 * Checks the splitter that cuts the text of a firewall command into tokens at single line feeds,
 * and the wire rules it enforces on the way. The tests go through Split, which works on a private
 * buffer because the splitter writes into its input. Refused are empty tokens, too many tokens,
 * too long a text and bytes that have no place in a token.
 */
#include "protocol/firewall_command_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quor {
namespace {

// Splits a copy of `text` (with room for the NUL after it); nullopt-like: false and no tokens.
bool Split(const std::string& text, std::vector<std::string>* out) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('#');  // the position the splitter must overwrite
  FirewallTokens tokens;
  out->clear();
  if (!SplitFirewallCommandText(buffer.data(), text.size(), &tokens)) return false;
  // Copied into strings here, so the results outlive the local buffer.
  for (std::size_t i = 0; i < tokens.count; ++i) out->push_back(tokens.items[i]);
  return true;
}

TEST(FirewallCommandTextTest, TokensAreCutAtSingleLineFeeds) {
  std::vector<std::string> tokens;
  ASSERT_TRUE(Split("advfirewall\nshow\nallprofiles\nfirewallpolicy", &tokens));
  EXPECT_EQ(tokens,
            (std::vector<std::string>{"advfirewall", "show", "allprofiles", "firewallpolicy"}));
  ASSERT_TRUE(Split("x", &tokens));
  EXPECT_EQ(tokens, std::vector<std::string>{"x"});
  // 0x21 and 0x7E are the outermost bytes a token may hold; the list below has their neighbours,
  // space and 0x7F, refused.
  ASSERT_TRUE(Split("!\n~", &tokens));
  EXPECT_EQ(tokens, (std::vector<std::string>{"!", "~"}));
}

TEST(FirewallCommandTextTest, WireRulesAreEnforced) {
  const std::string bad[] = {
      "",
      "\nadvfirewall",
      "advfirewall\n",
      "advfirewall\n\nshow",
      "\n",
      "advfirewall show",
      "advfirewall\tshow",
      "advfirewall\r\nshow",
      "name=\"x\"",
      std::string("a\0b", 3),
      "a\x7f",
      "a\x80",
      "caf\xc3\xa9",
      "a\x1b",
  };
  std::vector<std::string> tokens;
  for (const std::string& text : bad) {
    EXPECT_FALSE(Split(text, &tokens)) << testing::PrintToString(text);
  }
}

TEST(FirewallCommandTextTest, AtMostSixteenTokensAndOneKilobyte) {
  std::string sixteen = "t";
  // One token and fifteen more make 16 in 31 bytes, so it is the count and not the length that
  // refuses the seventeenth.
  for (int i = 1; i < 16; ++i) sixteen += "\nt";
  std::vector<std::string> tokens;
  EXPECT_TRUE(Split(sixteen, &tokens));
  EXPECT_EQ(tokens.size(), 16u);
  EXPECT_FALSE(Split(sixteen + "\nt", &tokens));

  EXPECT_TRUE(Split(std::string(1024, 'a'), &tokens));
  EXPECT_FALSE(Split(std::string(1025, 'a'), &tokens));
  EXPECT_TRUE(IsValidFirewallTextLength(1));
  EXPECT_FALSE(IsValidFirewallTextLength(0));
  EXPECT_FALSE(IsValidFirewallTextLength(1025));
}

}  // namespace
}  // namespace quor
