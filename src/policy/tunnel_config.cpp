// One left-to-right pass over the text, a function per grammar rule, fixed buffers only. The
// nesting of values is bounded by kMaxJsonDepth, and with it the recursion.
#include "policy/tunnel_config.h"

#include <string_view>

#include "policy/forbidden_text.h"
#include "policy/json_reader.h"

namespace quor {
namespace {

using R = PolicyReason;

constexpr std::size_t kKeyCapacity = 96;
constexpr std::size_t kValueCapacity = 96;
constexpr std::size_t kApiCapacity = 64;

constexpr std::string_view kTopLevelKeys[] = {
    "inbounds", "outbounds", "routing",          "dns",         "fakedns", "stats",
    "policy",   "api",       "burstobservatory", "observatory",
};
constexpr std::string_view kTunProtocol = "tun";
constexpr std::string_view kTunAdapterName = "tun_quor";
constexpr std::string_view kApiListenAddress = "127.0.0.1:10813";
constexpr std::string_view kApiService = "statsservice";

struct InboundListState {
  bool tunFound;
};

bool ScanJsonObject(JsonCursor& cursor, int depth);

bool IsTopLevelKey(std::string_view key) {
  for (std::string_view allowed : kTopLevelKeys) {
    if (key == allowed) return true;
  }
  return false;
}

// A Unix socket path, an abstract socket, a pipe or a drive path ("c:..."), rather than a
// network address.
bool ListensOnPath(std::string_view listen) {
  if (listen.empty()) return false;
  char first = listen[0];
  if (first == '/' || first == '@' || first == '\\') return true;
  return first >= 'a' && first <= 'z' && listen.size() >= 2 && listen[1] == ':';
}

// Reads a key and its colon; `at` is where the key's quote stands, for explanations.
QUOR_POLICY_HOT bool ReadJsonKey(JsonCursor& cursor, char* buffer, std::size_t capacity,
                                 std::string_view* key, bool* cut, const char** at) {
  SkipJsonWhitespace(cursor);
  *at = cursor.current;
  if (!ReadJsonStringHere(cursor, buffer, capacity, key, cut)) return false;
  return ExpectJsonChar(cursor, ':') || Reject(cursor, R::kExpectedColon, cursor.current);
}

// Reads a string value into `buffer`, skipping whitespace first so that `at` is its quote.
bool ReadJsonStringAt(JsonCursor& cursor, char* buffer, std::size_t capacity,
                      std::string_view* value, bool* cut, const char** at) {
  SkipJsonWhitespace(cursor);
  *at = cursor.current;
  return ReadJsonStringHere(cursor, buffer, capacity, value, cut);
}

// The deny rules on a stored copy. A cut copy must also keep enough text to be judged at all.
bool PassesStringRule(const JsonCursor& cursor, std::string_view value, bool cut, const char* at) {
  if (IsForbiddenString(value)) return Reject(cursor, R::kForbiddenString, at);
  return !cut || !CutTooShortToJudge(value) || Reject(cursor, R::kCutStringNotJudged, at);
}

bool PassesKeyRule(const JsonCursor& cursor, std::string_view key, bool cut, const char* at) {
  if (IsForbiddenKey(key)) return Reject(cursor, R::kForbiddenKey, at);
  return !cut || !CutTooShortToJudge(key) || Reject(cursor, R::kCutStringNotJudged, at);
}

// A string or a bare literal: the bulk of every configuration, so the object and array loops
// call this inline rather than going through ScanJsonValue. The cursor is on the value's first
// byte, which is neither '[' nor '{'.
inline bool ScanJsonScalar(JsonCursor& cursor) {
  if (*cursor.current != '"') return SkipJsonLiteral(cursor);
  char buffer[kValueCapacity];
  std::string_view value;
  bool cut;
  const char* at = cursor.current;
  if (!ReadJsonStringHere(cursor, buffer, sizeof buffer, &value, &cut)) return false;
  return PassesStringRule(cursor, value, cut, at);
}

bool ScanJsonValue(JsonCursor& cursor, int depth);

// ScanJsonValue for the value of a member or an element, with scalars that are not too deep
// taken without a call. Skipping the whitespace before the depth test changes nothing:
// whitespace is never a fault.
inline bool ScanJsonMember(JsonCursor& cursor, int depth) {
  SkipJsonWhitespace(cursor);
  if (depth <= kMaxJsonDepth && cursor.current != cursor.end && *cursor.current != '[' &&
      *cursor.current != '{') {
    return ScanJsonScalar(cursor);
  }
  return ScanJsonValue(cursor, depth);
}

bool ScanJsonValue(JsonCursor& cursor, int depth) {
  if (depth > kMaxJsonDepth) return Reject(cursor, R::kDepthAbove64, cursor.current);
  SkipJsonWhitespace(cursor);
  if (cursor.current == cursor.end) return Reject(cursor, R::kExpectedValue, cursor.current);
  switch (*cursor.current) {
    case '[':
      ++cursor.current;
      if (ExpectJsonChar(cursor, ']')) return true;
      do {
        if (!ScanJsonMember(cursor, depth + 1)) return false;
      } while (ExpectJsonChar(cursor, ','));
      return ExpectJsonChar(cursor, ']') ||
             Reject(cursor, R::kExpectedCommaOrBracket, cursor.current);
    case '{':
      return ScanJsonObject(cursor, depth);
    default:
      return ScanJsonScalar(cursor);
  }
}

// The value of a top-level "api" member: the statistics service only, on the one local port.
bool CheckApiObject(JsonCursor& cursor) {
  if (!ExpectJsonChar(cursor, '{')) return Reject(cursor, R::kExpectedObject, cursor.current);
  const char* opening = cursor.current - 1;
  bool tag_seen = false;
  bool listen_seen = false;
  bool services_seen = false;
  do {
    SkipJsonWhitespace(cursor);
    if (cursor.current != cursor.end && *cursor.current == '}') {
      bool empty = !tag_seen && !listen_seen && !services_seen;
      return Reject(cursor, empty ? R::kEmptyApiObject : R::kTrailingComma, cursor.current);
    }
    char key_buffer[kApiCapacity];
    char value_buffer[kApiCapacity];
    std::string_view key;
    std::string_view value;
    bool cut;  // a cut key or value never equals the fixed texts compared here
    const char* key_at;
    const char* value_at;
    if (!ReadJsonKey(cursor, key_buffer, sizeof key_buffer, &key, &cut, &key_at)) return false;
    if (key == "tag") {
      if (tag_seen) return Reject(cursor, R::kSecondApiTag, key_at);
      if (!ReadJsonStringAt(cursor, value_buffer, sizeof value_buffer, &value, &cut, &value_at)) {
        return false;
      }
      tag_seen = true;
    } else if (key == "listen") {
      if (listen_seen) return Reject(cursor, R::kSecondApiListen, key_at);
      if (!ReadJsonStringAt(cursor, value_buffer, sizeof value_buffer, &value, &cut, &value_at)) {
        return false;
      }
      if (value != kApiListenAddress) return Reject(cursor, R::kApiListenNotAllowed, value_at);
      listen_seen = true;
    } else if (key == "services") {
      if (services_seen) return Reject(cursor, R::kSecondApiServices, key_at);
      if (!ExpectJsonChar(cursor, '[')) return Reject(cursor, R::kExpectedArray, cursor.current);
      if (!ReadJsonStringAt(cursor, value_buffer, sizeof value_buffer, &value, &cut, &value_at)) {
        return false;
      }
      if (value != kApiService) return Reject(cursor, R::kApiServiceNotAllowed, value_at);
      if (!ExpectJsonChar(cursor, ']')) {
        return Reject(cursor, R::kExpectedCloseBracket, cursor.current);
      }
      services_seen = true;
    } else {
      return Reject(cursor, R::kApiKeyNotAllowed, key_at);
    }
  } while (ExpectJsonChar(cursor, ','));
  if (!ExpectJsonChar(cursor, '}')) {
    return Reject(cursor, R::kExpectedCommaOrBrace, cursor.current);
  }
  if (!tag_seen) return Reject(cursor, R::kApiWithoutTag, opening);
  return services_seen || Reject(cursor, R::kApiWithoutServices, opening);
}

// The tun inbound's "settings", read a second time from its remembered position.
bool CheckTunSettings(JsonCursor& cursor) {
  if (!ExpectJsonChar(cursor, '{')) {
    return Reject(cursor, R::kTunSettingsNotObject, cursor.current);
  }
  const char* opening = cursor.current - 1;
  if (ExpectJsonChar(cursor, '}')) return Reject(cursor, R::kTunSettingsWithoutName, opening);
  bool name_seen = false;
  do {
    char key_buffer[kKeyCapacity];
    std::string_view key;
    bool cut;  // the first pass over this object judged its keys; "name" is compared whole
    const char* key_at;
    if (!ReadJsonKey(cursor, key_buffer, sizeof key_buffer, &key, &cut, &key_at)) return false;
    if (key == "name") {
      if (name_seen) return Reject(cursor, R::kSecondTunName, key_at);
      char name_buffer[kValueCapacity];
      std::string_view name;
      const char* name_at;
      if (!ReadJsonStringAt(cursor, name_buffer, sizeof name_buffer, &name, &cut, &name_at)) {
        return false;
      }
      if (name != kTunAdapterName) return Reject(cursor, R::kTunNameNotAllowed, name_at);
      name_seen = true;
    } else if (!ScanJsonValue(cursor, 4)) {
      return false;
    }
  } while (ExpectJsonChar(cursor, ','));
  if (!ExpectJsonChar(cursor, '}')) {
    return Reject(cursor, R::kExpectedCommaOrBrace, cursor.current);
  }
  return name_seen || Reject(cursor, R::kTunSettingsWithoutName, opening);
}

// One element of "inbounds". The tun rule is applied once the whole object has been read,
// because "settings" may stand before "protocol".
bool CheckInboundObject(JsonCursor& cursor, InboundListState& inboundList) {
  if (!ExpectJsonChar(cursor, '{')) return Reject(cursor, R::kExpectedObject, cursor.current);
  const char* opening = cursor.current - 1;
  if (ExpectJsonChar(cursor, '}')) return Reject(cursor, R::kEmptyInbound, opening);
  char protocol_buffer[kValueCapacity];
  std::string_view protocol;
  JsonCursor settingsAt{nullptr, cursor.end, cursor.explanation};
  do {
    char key_buffer[kKeyCapacity];
    std::string_view key;
    bool cut;
    const char* key_at;
    if (!ReadJsonKey(cursor, key_buffer, sizeof key_buffer, &key, &cut, &key_at)) return false;
    if (!PassesKeyRule(cursor, key, cut, key_at)) return false;
    if (key == "protocol") {
      // An empty protocol may still be followed by another.
      if (!protocol.empty()) return Reject(cursor, R::kSecondProtocol, key_at);
      const char* value_at;
      if (!ReadJsonStringAt(cursor, protocol_buffer, sizeof protocol_buffer, &protocol, &cut,
                            &value_at)) {
        return false;
      }
      if (!PassesStringRule(cursor, protocol, cut, value_at)) return false;
    } else if (key == "listen") {
      char listen_buffer[kValueCapacity];
      std::string_view listen;
      const char* value_at;
      if (!ReadJsonStringAt(cursor, listen_buffer, sizeof listen_buffer, &listen, &cut,
                            &value_at)) {
        return false;
      }
      if (!PassesStringRule(cursor, listen, cut, value_at)) return false;
      if (ListensOnPath(listen)) return Reject(cursor, R::kListenNotAllowed, value_at);
    } else if (key == "settings") {
      if (settingsAt.current != nullptr) return Reject(cursor, R::kSecondSettings, key_at);
      settingsAt.current = cursor.current;
      if (!ScanJsonValue(cursor, 3)) return false;
    } else if (!ScanJsonValue(cursor, 3)) {
      return false;
    }
  } while (ExpectJsonChar(cursor, ','));
  if (!ExpectJsonChar(cursor, '}')) {
    return Reject(cursor, R::kExpectedCommaOrBrace, cursor.current);
  }
  if (protocol.empty()) return Reject(cursor, R::kInboundWithoutProtocol, opening);
  if (protocol != kTunProtocol) return true;
  if (inboundList.tunFound) return Reject(cursor, R::kSecondTunInbound, opening);
  if (settingsAt.current == nullptr) {
    return Reject(cursor, R::kTunInboundWithoutSettings, opening);
  }
  if (!CheckTunSettings(settingsAt)) return false;
  inboundList.tunFound = true;
  return true;
}

// The value of "inbounds": a non-empty array of inbound objects with exactly one tun inbound.
bool ScanInboundList(JsonCursor& cursor, const char* key_at) {
  InboundListState inboundList{false};
  if (!ExpectJsonChar(cursor, '[')) return Reject(cursor, R::kExpectedArray, cursor.current);
  do {
    if (!CheckInboundObject(cursor, inboundList)) return false;
  } while (ExpectJsonChar(cursor, ','));
  if (!ExpectJsonChar(cursor, ']')) {
    return Reject(cursor, R::kExpectedCommaOrBracket, cursor.current);
  }
  return inboundList.tunFound || Reject(cursor, R::kNoTunInbound, key_at);
}

bool ScanTopLevelMember(JsonCursor& cursor, std::string_view key, const char* key_at,
                        bool* inbounds_seen) {
  if (!IsTopLevelKey(key)) return Reject(cursor, R::kTopLevelKeyNotAllowed, key_at);
  // "api" may repeat; each occurrence must pass.
  if (key == "api") return CheckApiObject(cursor);
  if (key != "inbounds") return ScanJsonValue(cursor, 1);
  if (*inbounds_seen) return Reject(cursor, R::kSecondInbounds, key_at);
  *inbounds_seen = true;
  return ScanInboundList(cursor, key_at);
}

// Depth 0 is the top-level policy object; any other depth a plain object whose members are at
// depth + 1 and whose keys are free, apart from the forbidden ones, and may repeat.
bool ScanJsonObject(JsonCursor& cursor, int depth) {
  if (!ExpectJsonChar(cursor, '{')) return Reject(cursor, R::kExpectedObject, cursor.current);
  const char* opening = cursor.current - 1;
  if (ExpectJsonChar(cursor, '}')) {
    return depth != 0 || Reject(cursor, R::kEmptyTopLevelObject, opening);
  }
  bool inbounds_seen = false;
  do {
    char key_buffer[kKeyCapacity];
    std::string_view key;
    bool cut;
    const char* key_at;
    if (!ReadJsonKey(cursor, key_buffer, sizeof key_buffer, &key, &cut, &key_at)) return false;
    if (!PassesKeyRule(cursor, key, cut, key_at)) return false;
    if (depth != 0) {
      if (!ScanJsonMember(cursor, depth + 1)) return false;
    } else if (!ScanTopLevelMember(cursor, key, key_at, &inbounds_seen)) {
      return false;
    }
  } while (ExpectJsonChar(cursor, ','));
  if (!ExpectJsonChar(cursor, '}')) {
    return Reject(cursor, R::kExpectedCommaOrBrace, cursor.current);
  }
  return depth != 0 || inbounds_seen || Reject(cursor, R::kNoInbounds, opening);
}

}  // namespace

bool CheckTunnelConfig(const char* text, std::size_t length, PolicyRejection* rejection) {
  JsonExplanation explanation{text, rejection, false};
  JsonCursor cursor{text, text + length, rejection != nullptr ? &explanation : nullptr};
  if (!ScanJsonObject(cursor, 0)) return false;
  SkipJsonWhitespace(cursor);
  return cursor.current == cursor.end ||
         Reject(cursor, R::kTextAfterTopLevelObject, cursor.current);
}

}  // namespace quor
