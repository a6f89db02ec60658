// The fake's process table as a Toolhelp snapshot lists it, and the service pipe as its clients
// open it.
#pragma once

#include <cstdint>
#include <string>

namespace quor::fake {

// A process ListProcesses reports (image name only, as the snapshot gives it).
void AddListedProcess(uint32_t pid, const std::u16string& image_name, uint32_t parent_pid = 4);
void RemoveListedProcess(uint32_t pid);

// What OpenServicePipeClient of `name` fails with while no pipe is offered (default 2).
void SetPipeOpenError(const std::u16string& name, uint32_t error);

}  // namespace quor::fake
