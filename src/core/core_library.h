// The binding to quorcore.dll: its module and six entry points, resolved once per process and
// never unloaded. Every string the library returns is released with its own FreeString.
#pragma once

#include <cstdint>

#include "os/module.h"

namespace quor {

struct CoreLibrary {
  os::Module module = os::kNoModule;
  void (*FreeString)(char* text) = nullptr;
  char* (*XrayVersion)() = nullptr;
  void (*SetAssetsPath)(const char* folder) = nullptr;
  char* (*XrayStart)(const char* configuration) = nullptr;
  char* (*XrayStop)() = nullptr;
  int32_t (*XrayIsRunning)() = nullptr;
};

// Loads quorcore.dll from the worker's own folder with a search path of that folder and
// System32 only, so no planted DLL elsewhere can stand in for it or its imports.
bool LoadCoreLibrary(CoreLibrary* core);

// Resolves the six entry points in their fixed order; the first one missing fails.
bool ResolveCoreEntryPoints(CoreLibrary* core);

// The version text is present and carries the marker "Vardox".
bool CoreVersionIsCompatible(const char* version);

// Load, resolve and check the version in one go, as both standalone modes do. The library's
// version text is released on every path.
enum class CoreBinding { Ready, Missing, Incompatible };
CoreBinding BindCoreLibrary(CoreLibrary* core);

}  // namespace quor
