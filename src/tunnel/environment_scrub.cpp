#include "tunnel/environment_scrub.h"

#include <cstdint>

#include "common/wide_path.h"
#include "os/environment_block.h"

namespace quor {
namespace {

// Variable names are at most 32767 units; the block itself bounds nothing, so names longer
// than this buffer fail the deletion rather than being cut.
constexpr std::size_t kMaxVariableName = 32768;

bool DeleteVariableOf(const char16_t* entry, std::size_t name_length) {
  static char16_t name[kMaxVariableName];
  if (name_length >= kMaxVariableName) return false;
  for (std::size_t i = 0; i < name_length; ++i) name[i] = entry[i];
  name[name_length] = 0;
  return os::SetEnvironmentValue(name, nullptr);
}

}  // namespace

bool ScrubEnvironment() {
  WidePath windows;
  uint32_t length = os::GetSystemWindowsFolder(windows.data(), static_cast<uint32_t>(kMaxPath));
  if (length < 1 || length > kMaxPath - 1 || !windows.AdoptFilled(length)) return false;

  char16_t* block = os::GetEnvironmentBlock();
  if (block == nullptr) return false;
  bool all_deleted = true;
  for (const char16_t* entry = block; *entry != 0;) {
    std::size_t size = 0;
    std::size_t equals = SIZE_MAX;
    for (; entry[size] != 0; ++size) {
      if (entry[size] == u'=' && equals == SIZE_MAX) equals = size;
    }
    // Hidden entries begin with '='; an entry without '=' names nothing to delete.
    if (entry[0] != u'=' && equals != SIZE_MAX) {
      if (!DeleteVariableOf(entry, equals)) all_deleted = false;
    }
    entry += size + 1;
  }
  os::FreeEnvironmentBlock(block);
  if (!all_deleted) return false;

  return os::SetEnvironmentValue(u"SystemRoot", windows.c_str()) &&
         os::SetEnvironmentValue(u"WINDIR", windows.c_str());
}

}  // namespace quor
