// Module paths and DLL loading in the fake.
#include <cstring>

#include "os/module.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

// `path` is compared exactly, including case, with what LoadLibraryFrom is given.
struct Library {
  std::u16string path;
  std::map<std::string, void*> exports;
};

struct Modules {
  std::u16string own_path = kDefaultModulePath;
  std::vector<Library> libraries;
  DllLoadState state;
};

Modules& M() {
  static Modules modules;
  return modules;
}

void ResetModules() {
  M() = Modules{};
}
const bool registered = (RegisterReset(ResetModules), true);

// A module handle is this base plus the library's index, so the third library registered is
// 0x10002.
constexpr std::uintptr_t kModuleBase = 0x10000;

}  // namespace

void SetOwnModulePath(const std::u16string& path) {
  M().own_path = path;
}

// Appending keeps the indexes of earlier libraries, on which module handles already given out
// depend. If a path is registered twice, the first entry is the one found.
void RegisterLibrary(const std::u16string& path, std::map<std::string, void*> exports) {
  M().libraries.push_back({path, std::move(exports)});
}

const DllLoadState& DllLoads() {
  return M().state;
}

}  // namespace quor::fake

namespace quor::os {

using fake::M;

// Returns the length without the NUL on success. A path as long as `capacity` is already too long,
// since the NUL needs a unit: with 12 units and capacity 10, nine are copied, the tenth is NUL and
// the result is 10.
uint32_t GetOwnModulePath(char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetModuleFileNameW")) return 0;
  const std::u16string& path = M().own_path;
  // Must come before the truncating branch, where capacity - 1 would wrap around.
  if (capacity == 0) return 0;
  if (path.size() >= capacity) {
    // As Windows does: the path cut to capacity - 1 units, NUL-terminated, result = capacity.
    std::memcpy(buffer, path.data(), (capacity - 1) * sizeof(char16_t));
    buffer[capacity - 1] = 0;
    SetLastError(kErrorInsufficientBuffer);
    return capacity;
  }
  std::memcpy(buffer, path.data(), path.size() * sizeof(char16_t));
  buffer[path.size()] = 0;
  return static_cast<uint32_t>(path.size());
}

// Recorded before the failure check, so a test also sees attempts that failed; the two functions
// below do the same.
bool SetDefaultDllDirectories(uint32_t flags) {
  M().state.default_directory_flags.push_back(flags);
  return !fake::ShouldFail("SetDefaultDllDirectories");
}

bool AddDllDirectory(const char16_t* folder) {
  std::u16string text = folder;
  M().state.added_directories.push_back(text);
  if (fake::ShouldFail("AddDllDirectory")) return false;
  // Only absolute paths are accepted.
  bool absolute =
      (text.size() >= 3 && text[1] == u':' && text[2] == u'\\') || text.rfind(u"\\\\", 0) == 0;
  // Judged by shape alone: "C:\x" and "\\server\share" pass, while "C:x", "C:/x" and "bin" are
  // refused.
  if (!absolute) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return false;
  }
  return true;
}

// `flags` is recorded for the test but does not affect which library is found.
Module LoadLibraryFrom(const char16_t* path, uint32_t flags) {
  M().state.loads.emplace_back(path, flags);
  if (fake::ShouldFail("LoadLibraryExW")) return kNoModule;
  for (std::size_t i = 0; i < M().libraries.size(); ++i) {
    if (M().libraries[i].path == path) return static_cast<Module>(fake::kModuleBase + i);
  }
  SetLastError(126);  // ERROR_MOD_NOT_FOUND
  return kNoModule;
}

void* GetProcAddress(Module module, const char* name) {
  // The subtraction is unsigned, so a handle below the base wraps to a huge index and the range
  // check rejects it along with those past the end.
  auto index = static_cast<std::uintptr_t>(module) - fake::kModuleBase;
  // ShouldFail stands first in the condition so that the call is counted even for a bad module. A
  // bad module returns null without setting a last error.
  if (fake::ShouldFail("GetProcAddress") || index >= M().libraries.size()) return nullptr;
  auto& exports = M().libraries[index].exports;
  auto found = exports.find(name);
  if (found == exports.end()) {
    SetLastError(127);  // ERROR_PROC_NOT_FOUND
    return nullptr;
  }
  return found->second;
}

}  // namespace quor::os
