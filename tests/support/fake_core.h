// A core library for the fake OS: the six entry points, driven by fields a test sets, and a
// record of every call so tests can check order, arguments and string releases.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "support/fake_os.h"

namespace quor::fake {

inline constexpr char16_t kDefaultCoreLibraryPath[] =
    u"C:\\Program Files\\QUOR\\app\\resources\\bin\\quorcore.dll";

struct FakeCore {
  // Behaviour.
  std::optional<std::string> version = std::string("Xray 25.3.6 (Vardox test core)");
  std::vector<std::optional<std::string>> start_errors;  // by attempt; past the end: success
  int running_polls = -1;  // IsRunning answers 1 this many times, then 0; -1: until stopped
  std::optional<std::string> stop_error;
  uint32_t stop_stall_ms = 0;  // XrayStop sleeps this long first (a stop that hangs)

  // Observations.
  std::vector<std::string> calls;  // "XrayVersion", "SetAssetsPath", "XrayStart", ...
  std::vector<std::string> assets_paths;
  std::vector<std::string> configurations;  // copies taken at each start
  std::vector<uint64_t> start_times;        // virtual time of each start
  const char* started_with = nullptr;       // the text of the last start, where it lives
  bool running = false;
  int strings_outstanding = 0;
};

// Registers the fake core as the DLL at `path` (all six exports, less `missing_export`) and
// returns it; valid until the next Reset().
FakeCore& InstallFakeCore(const std::u16string& path = kDefaultCoreLibraryPath,
                          const std::string& missing_export = "");

// The installed core, for fixture checks; nullptr when none.
FakeCore* InstalledFakeCore();

}  // namespace quor::fake
