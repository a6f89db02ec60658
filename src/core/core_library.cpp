/*
 * Finds quorcore.dll in the folder of its own module, loads it, fills the function table and
 * decides whether the version text is acceptable. LoadCoreLibrary must succeed before
 * ResolveCoreEntryPoints, which reads the module it stored; BindCoreLibrary keeps that order and
 * then asks the library for its version. A failure part-way does not undo what was already set in
 * CoreLibrary, so the table is complete only when both steps have returned true.
 */
#include "core/core_library.h"

#include <cstring>

#include "common/bounded_text.h"

namespace quor {
namespace {

constexpr uint32_t kModulePathUnits = 32768;
constexpr char kCoreLibraryName[] = "quorcore.dll";
constexpr char kVersionMarker[] = "Vardox";

template <typename Fn>
bool Resolve(os::Module module, const char* name, Fn* slot) {
  void* address = os::GetProcAddress(module, name);
  if (address == nullptr) return false;
  *slot = reinterpret_cast<Fn>(address);
  return true;
}

}  // namespace

bool LoadCoreLibrary(CoreLibrary* core) {
  static BoundedText<char16_t, kModulePathUnits> path;  // 64 KiB: kept off the stack
  path.Clear();
  uint32_t length = os::GetOwnModulePath(path.data(), kModulePathUnits);
  if (length == 0 || !path.AdoptFilled(length)) return false;
  std::size_t slash = FindLast(path.c_str(), path.size(), u'\\');
  if (slash == path.size()) return false;
  // From the slash on, the backslash, the 12 characters of the file name and the NUL take 14
  // units; an exact fit is refused too.
  if (slash + 14 >= kModulePathUnits) return false;

  path.Truncate(slash);  // the worker's folder, no trailing backslash
  // The process-wide search set has to be in place before the load, which refers to it through
  // kLoadLibrarySearchDefaultDirs.
  os::SetDefaultDllDirectories(os::kLoadLibrarySearchSystem32 | os::kLoadLibrarySearchUserDirs);
  // This call needs the bare folder, so it comes before the file name is appended.
  if (!os::AddDllDirectory(path.c_str())) return false;

  if (!path.Append(u'\\') || !path.AppendAscii(kCoreLibraryName)) return false;
  core->module = os::LoadLibraryFrom(
      path.c_str(), os::kLoadLibrarySearchDllLoadDir | os::kLoadLibrarySearchDefaultDirs);
  return core->module != os::kNoModule;
}

bool ResolveCoreEntryPoints(CoreLibrary* core) {
  os::Module m = core->module;
  return Resolve(m, "QuorcoreFreeString", &core->FreeString) &&
         Resolve(m, "QuorcoreXrayVersion", &core->XrayVersion) &&
         Resolve(m, "QuorcoreSetAssetsPath", &core->SetAssetsPath) &&
         Resolve(m, "QuorcoreXrayStart", &core->XrayStart) &&
         Resolve(m, "QuorcoreXrayStop", &core->XrayStop) &&
         Resolve(m, "QuorcoreXrayIsRunning", &core->XrayIsRunning);
}

bool CoreVersionIsCompatible(const char* version) {
  return version != nullptr && std::strstr(version, kVersionMarker) != nullptr;
}

CoreBinding BindCoreLibrary(CoreLibrary* core) {
  if (!LoadCoreLibrary(core) || !ResolveCoreEntryPoints(core)) return CoreBinding::Missing;
  char* version = core->XrayVersion();
  if (version == nullptr) return CoreBinding::Incompatible;
  // The verdict is taken before FreeString, after which the text may not be read.
  bool compatible = CoreVersionIsCompatible(version);
  core->FreeString(version);
  return compatible ? CoreBinding::Ready : CoreBinding::Incompatible;
}

}  // namespace quor
