/*
 * Keeps a table of processes that tests edit and ListProcesses reports, one entry per visitor
 * call. The table is keyed by process id, so entries come in ascending id order, whatever order
 * they were added in.
 */
#include "support/fake_process_list.h"

#include <map>

#include "os/process_list.h"
#include "support/fake_identity.h"
#include "support/fake_os.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

struct Listed {
  uint32_t parent;
  std::u16string name;
};

struct ProcessTable {
  std::map<uint32_t, Listed> processes;
};

ProcessTable& T() {
  static ProcessTable table;
  return table;
}
void ResetTable() {
  T() = ProcessTable{};
}
const bool registered = (RegisterReset(ResetTable), true);

}  // namespace

void AddListedProcess(uint32_t pid, const std::u16string& image_name, uint32_t parent_pid) {
  // Adding an id that is already listed replaces its name and parent.
  T().processes[pid] = Listed{parent_pid, image_name};
}

void RemoveListedProcess(uint32_t pid) {
  T().processes.erase(pid);
}

}  // namespace quor::fake

namespace quor::os {

bool ListProcesses(ProcessVisitor visit, void* context) {
  if (fake::ShouldFail("CreateToolhelp32Snapshot")) return false;
  for (const auto& [pid, listed] : fake::T().processes) {
    ProcessEntry entry{};
    entry.process_id = pid;
    entry.parent_process_id = listed.parent;
    // Longer names are cut at 259 characters; the entry starts zeroed, so nothing stale follows
    // the name.
    for (std::size_t i = 0; i < listed.name.size() && i < 259; ++i) {
      entry.image_name[i] = listed.name[i];
    }
    // A visitor that returns false ends the walk, which still counts as success.
    if (!visit(entry, context)) break;
  }
  return true;
}

}  // namespace quor::os
