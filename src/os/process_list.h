// The processes running on the machine, as a Toolhelp snapshot lists them.
#pragma once

#include <cstdint>

namespace quor::os {

struct ProcessEntry {
  uint32_t process_id;
  uint32_t parent_process_id;
  char16_t image_name[260];  // the executable's file name only, NUL-terminated
};

// CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS), Process32FirstW/NextW: calls `visit` with each
// process until it answers false. False when the snapshot could not be taken or walked.
using ProcessVisitor = bool (*)(const ProcessEntry& process, void* context);
bool ListProcesses(ProcessVisitor visit, void* context);

}  // namespace quor::os
