// The allow-list a tunnel configuration must pass before the privileged core sees it: which
// sections, which inbounds, which api service, and no key or string that points the core at
// files, scripts, sockets or environment variables of the user's choosing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quor {

inline constexpr int kMaxJsonDepth = 64;

// Why a configuration was refused. Only tools ask; the worker needs the verdict alone.
enum class PolicyReason : uint8_t {
  kExpectedObject,
  kExpectedArray,
  kExpectedString,
  kExpectedColon,
  kExpectedValue,
  kExpectedCommaOrBrace,
  kExpectedCommaOrBracket,
  kExpectedCloseBracket,
  kTrailingComma,
  kTextAfterTopLevelObject,
  kUnterminatedString,
  kControlCharacterInString,
  kInvalidEscape,
  kInvalidUnicodeEscape,
  kDepthAbove64,
  kForbiddenKey,
  kForbiddenString,
  kEmptyTopLevelObject,
  kTopLevelKeyNotAllowed,
  kSecondInbounds,
  kNoInbounds,
  kNoTunInbound,
  kSecondTunInbound,
  kEmptyInbound,
  kInboundWithoutProtocol,
  kSecondProtocol,
  kSecondSettings,
  kListenNotAllowed,
  kTunInboundWithoutSettings,
  kTunSettingsNotObject,
  kTunSettingsWithoutName,
  kSecondTunName,
  kTunNameNotAllowed,
  kEmptyApiObject,
  kApiKeyNotAllowed,
  kSecondApiTag,
  kSecondApiListen,
  kSecondApiServices,
  kApiListenNotAllowed,
  kApiServiceNotAllowed,
  kApiWithoutTag,
  kApiWithoutServices,
  kCutStringNotJudged,
};

struct PolicyRejection {
  PolicyReason reason;
  // The byte at fault, counted from 0; the text's length when it ended too early.
  std::size_t offset;
};

// A short phrase naming the rule, for example "forbidden key".
const char* PolicyReasonText(PolicyReason reason);

// True when the `length` bytes at `text` may be handed to the core. Reads nothing at or past
// text + length, allocates nothing and keeps no state; a NUL byte anywhere is refused. When
// `rejection` is given and the text is refused, it says which rule refused it and where, from
// this same run; the verdict never depends on it.
bool CheckTunnelConfig(const char* text, std::size_t length, PolicyRejection* rejection = nullptr);

}  // namespace quor
