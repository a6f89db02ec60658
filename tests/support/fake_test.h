// The base fixture for tests over the fake OS: a fresh world per test, and at the end the
// checks every such test must pass (no handle left open, no heap block left, no core string
// unreleased, nothing the fake saw done wrong).
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_core.h"
#include "support/fake_os.h"

namespace quor::fake {

class FakeOsTest : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override {
    EXPECT_THAT(OpenHandleKinds(), ::testing::IsEmpty()) << "handles left open";
    EXPECT_EQ(LiveAllocationCount(), 0u) << "heap blocks left allocated";
    EXPECT_THAT(Problems(), ::testing::IsEmpty());
    if (FakeCore* core = InstalledFakeCore()) {
      EXPECT_EQ(core->strings_outstanding, 0) << "core strings not released";
    }
  }
};

}  // namespace quor::fake
