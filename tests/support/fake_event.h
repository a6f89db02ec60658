// Events of the fake: the object behind every event handle, whoever created it.
#pragma once

#include "support/fake_os.h"

namespace quor::fake {

struct Event : Object {
  const char* Kind() const override { return "event"; }
  bool Signalled() const override { return signalled; }
  bool signalled = false;
};

}  // namespace quor::fake
