#include "tunnel/error_redaction.h"

#include <gtest/gtest.h>

#include <string>

namespace quor {
namespace {

// `capacity` counts the NUL, and the text must fit in it.
std::string Redacted(const char* configuration, std::string text, std::size_t capacity = 200) {
  std::string buffer = text;
  buffer.resize(capacity, '\0');
  RedactConfigurationValues(configuration, buffer.data(), capacity);
  return std::string(buffer.c_str());
}

TEST(ErrorRedactionTest, TheConfigurationsLongStringValuesNeverReachTheText) {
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

}  // namespace
}  // namespace quor
