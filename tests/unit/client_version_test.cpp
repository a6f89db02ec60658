/*
 * Checks the version call of the client library: the numbers it writes through its pointers and
 * the text it returns have to agree with the header's macros, and a null pointer just leaves that
 * number out.
 */
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "quorclient.h"

namespace {

// What a program that loaded some quorclient.dll compares with the header it was built with.
TEST(ClientVersionTest, TheNumbersAndTheTextAreTheHeadersVersion) {
  // Starting from 99 exposes a number that was never written, where a zero could pass for a real
  // version part.
  uint32_t major = 99, minor = 99, patch = 99;
  std::string text = QuorClientVersion(&major, &minor, &patch);
  EXPECT_EQ(major, static_cast<uint32_t>(QUOR_VERSION_MAJOR));
  EXPECT_EQ(minor, static_cast<uint32_t>(QUOR_VERSION_MINOR));
  EXPECT_EQ(patch, static_cast<uint32_t>(QUOR_VERSION_PATCH));
  EXPECT_EQ(text,
            std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch));
}

TEST(ClientVersionTest, EachNumberMayBeLeftOut) {
  uint32_t minor = 99;
  const char* text = QuorClientVersion(nullptr, &minor, nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(minor, static_cast<uint32_t>(QUOR_VERSION_MINOR));
  // Compares characters, so the two calls need not return the same pointer.
  EXPECT_STREQ(QuorClientVersion(nullptr, nullptr, nullptr), text);
}

}  // namespace
