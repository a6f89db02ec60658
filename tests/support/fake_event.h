// Events of the fake: the object behind every event handle, whoever created it.
#pragma once

#include <functional>

#include "support/fake_os.h"

namespace quor::fake {

struct Event : Object {
  const char* Kind() const override { return "event"; }
  bool Signalled() const override { return signalled || (completes && completes()); }
  bool signalled = false;
  // A read left pending with this event (a pipe watch) sets it once it can complete.
  std::function<bool()> completes;
};

}  // namespace quor::fake
