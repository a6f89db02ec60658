/*
 * Creates process objects behind handles and answers the image name query from the path stored in
 * them.
 */
#include "support/fake_process.h"

#include <cstring>

#include "os/process.h"
#include "support/fake_world.h"

namespace quor::fake {

FakeProcess MakeProcess(const std::u16string& image_path, uint32_t pid, uint32_t session) {
  auto process = std::make_shared<Process>();
  process->image_path = image_path;
  process->pid = pid;
  process->session = session;
  return {AddHandle(process), process};
}

}  // namespace quor::fake

namespace quor::os {

bool QueryProcessImageName(Handle process, char16_t* buffer, uint32_t* size) {
  if (fake::ShouldFail("QueryFullProcessImageNameW")) return false;
  auto p = fake::LookupAs<fake::Process>(process);
  if (!p) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // The size counts characters. On input it must have room for the terminator, on success it
  // excludes it: a path of 20 characters needs 21 and reports 20. A failure leaves it unchanged.
  if (p->image_path.size() + 1 > *size) {
    SetLastError(kErrorInsufficientBuffer);
    return false;
  }
  std::memcpy(buffer, p->image_path.c_str(), (p->image_path.size() + 1) * sizeof(char16_t));
  *size = static_cast<uint32_t>(p->image_path.size());
  return true;
}

}  // namespace quor::os
