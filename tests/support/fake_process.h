// Processes of the fake: objects behind process handles, with an image path, a process id, a
// session and an exit state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "support/fake_os.h"

namespace quor::fake {

struct Process : Object {
  const char* Kind() const override { return "process"; }
  bool Signalled() const override { return exited; }
  std::u16string image_path;  // Win32 form, as QueryFullProcessImageNameW returns it
  uint32_t pid = 0;
  uint32_t session = 1;
  // The caller may open it for PROCESS_QUERY_LIMITED_INFORMATION and SYNCHRONIZE only (a
  // protected process, say): ProcessIdToSessionId, which needs PROCESS_QUERY_INFORMATION,
  // fails with 5.
  bool query_information_denied = false;
  bool exited = false;
  uint32_t exit_code = 259;  // STILL_ACTIVE
  // Its console (0: none) and when that console can first be joined, and its Ctrl+C flag.
  uint32_t console = 0;
  uint64_t console_ready_at = 0;
  bool ignores_ctrl_c = false;
};

// A process the logic holds a handle to (counted; the logic closes it).
struct FakeProcess {
  os::Handle handle;
  std::shared_ptr<Process> process;
};
FakeProcess MakeProcess(const std::u16string& image_path, uint32_t pid = 4242,
                        uint32_t session = 1);

}  // namespace quor::fake
