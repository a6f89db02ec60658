/*
 * Turns a PolicyReason into a fixed English text by using its numeric value as an index into a
 * table, so the order of the texts must follow the enumerators exactly.
 */
#include <iterator>

#include "policy/tunnel_config.h"

namespace quor {
namespace {

// In the order of PolicyReason.
constexpr const char* kPolicyReasonTexts[] = {
    "expected '{'",
    "expected '['",
    "expected a string",
    "expected ':'",
    "expected a value",
    "expected ',' or '}'",
    "expected ',' or ']'",
    "expected ']'",
    "trailing comma",
    "text after the top-level object",
    "unterminated string",
    "control character in string",
    "invalid escape",
    "invalid \\u escape",
    "depth above 64",
    "forbidden key",
    "forbidden string",
    "empty top-level object",
    "top-level key not allowed",
    "second inbounds section",
    "no inbounds section",
    "no tun inbound",
    "second tun inbound",
    "empty inbound",
    "inbound without protocol",
    "second protocol in inbound",
    "second settings in inbound",
    "listen address not allowed",
    "tun inbound without settings",
    "tun settings not an object",
    "tun settings without name",
    "second name in tun settings",
    "tun name not tun_quor",
    "empty api object",
    "api key not allowed",
    "second api tag",
    "second api listen",
    "second api services",
    "api listen not 127.0.0.1:10813",
    "api service not statsservice",
    "api without tag",
    "api without services",
    "long string cut before it can be judged",
};
// Ties the 43 texts to kCutStringNotJudged having the value 42. Only the count is checked: two
// texts in swapped places would still compile, so a new reason needs its text at the same
// position.
static_assert(std::size(kPolicyReasonTexts) ==
                  static_cast<std::size_t>(PolicyReason::kCutStringNotJudged) + 1,
              "one text per reason");

}  // namespace

const char* PolicyReasonText(PolicyReason reason) {
  auto index = static_cast<std::size_t>(reason);
  // A value outside the table, including a negative one that the cast makes huge, gives "unknown".
  // The result is a string literal, so it is never null and callers need not free it.
  return index < std::size(kPolicyReasonTexts) ? kPolicyReasonTexts[index] : "unknown";
}

}  // namespace quor
