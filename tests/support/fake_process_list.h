// The fake's process table as a Toolhelp snapshot lists it.
#pragma once

#include <cstdint>
#include <string>

namespace quor::fake {

// A process ListProcesses reports (image name only, as the snapshot gives it).
void AddListedProcess(uint32_t pid, const std::u16string& image_name, uint32_t parent_pid = 4);
void RemoveListedProcess(uint32_t pid);

}  // namespace quor::fake
