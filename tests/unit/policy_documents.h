// Builders for configuration texts and the one way the policy tests run the scanner: on an
// allocation of exactly the text's length (so the sanitizer build sees any read past it), with
// and without an explanation, which must agree.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "policy/tunnel_config.h"

namespace quor::policy_test {

inline const std::string kTunName = R"("name":"tun_quor")";

// An inbound object from its members.
inline std::string Inbound(const std::string& members) {
  return "{" + members + "}";
}

inline std::string TunInbound(const std::string& settings_members = kTunName) {
  return Inbound(R"("protocol":"tun","settings":{)" + settings_members + "}");
}

// A top-level object with the given inbound elements and further top-level members.
inline std::string Document(const std::string& inbounds, const std::string& more = "") {
  return R"({"inbounds":[)" + inbounds + "]" + (more.empty() ? "" : "," + more) + "}";
}

// The smallest accepted document plus one top-level member.
inline std::string WithMember(const std::string& member) {
  return Document(TunInbound(), member);
}

// The smallest accepted document with `value` as the value of "outbounds".
inline std::string WithOutbounds(const std::string& value) {
  return WithMember(R"("outbounds":)" + value);
}

inline std::string Nested(int levels, const std::string& open, const std::string& inner,
                          const std::string& close) {
  std::string text;
  for (int i = 0; i < levels; ++i) text += open;
  text += inner;
  for (int i = 0; i < levels; ++i) text += close;
  return text;
}

struct Outcome {
  bool accepted;
  PolicyRejection rejection;
};

inline Outcome Scan(const std::string& text) {
  std::unique_ptr<char[]> exact(new char[text.size()]);
  if (!text.empty()) std::memcpy(exact.get(), text.data(), text.size());
  bool plain = CheckTunnelConfig(exact.get(), text.size());
  PolicyRejection rejection{PolicyReason::kExpectedObject, text.size() + 1};
  bool explained = CheckTunnelConfig(exact.get(), text.size(), &rejection);
  EXPECT_EQ(plain, explained) << "the explained run gave another verdict for " << text;
  if (!explained) {
    EXPECT_LE(rejection.offset, text.size()) << "no place recorded for " << text;
  }
  return {plain, rejection};
}

inline bool Accepted(const std::string& text) {
  return Scan(text).accepted;
}

struct VerdictCase {
  const char* name;
  std::string text;
  bool accepted;
};

template <std::size_t N>
void ExpectVerdicts(const VerdictCase (&cases)[N]) {
  for (const VerdictCase& c : cases) {
    EXPECT_EQ(Accepted(c.text), c.accepted) << c.name << ": " << c.text;
  }
}

}  // namespace quor::policy_test
