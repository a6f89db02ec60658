// Processes that the logic opens by id, and the jobs it puts its children in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/fake_process.h"

namespace quor::fake {

// Every access mask OpenProcessById was called with, in order.
const std::vector<uint32_t>& OpenProcessAccesses();

struct Job {
  bool kill_on_close = false;
  bool closed = false;
  std::vector<std::shared_ptr<Process>> members;
};
// Every job created so far.
const std::vector<std::shared_ptr<Job>>& Jobs();
bool InSomeJob(const std::shared_ptr<Process>& process);

}  // namespace quor::fake
