/*
 * Walks a Toolhelp snapshot and hands the processes to a visitor one at a time. The entry lives on
 * the stack for a single visit, so a visitor that wants to keep it must copy it.
 */
#include "os/process_list.h"
#include "os/win32.h"

#include <tlhelp32.h>

namespace quor::os {

bool ListProcesses(ProcessVisitor visit, void* context) {
  HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W found{};
  // Process32FirstW fails unless the size is set beforehand.
  found.dwSize = sizeof found;
  BOOL more = ::Process32FirstW(snapshot, &found);
  // An empty snapshot counts as walked; the visitor is then not called.
  bool walked = more != FALSE || ::GetLastError() == ERROR_NO_MORE_FILES;
  while (more) {
    ProcessEntry entry{};
    entry.process_id = found.th32ProcessID;
    entry.parent_process_id = found.th32ParentProcessID;
    static_assert(sizeof entry.image_name == sizeof found.szExeFile, "MAX_PATH units");
    for (std::size_t i = 0; i < 260; ++i) entry.image_name[i] = found.szExeFile[i];
    entry.image_name[259] = 0;
    if (!visit(entry, context)) break;
    more = ::Process32NextW(snapshot, &found);
  }
  ::CloseHandle(snapshot);
  return walked;
}

}  // namespace quor::os
