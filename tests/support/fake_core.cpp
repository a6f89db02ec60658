/*
 * Stands in for the core DLL by registering the addresses of six local functions as its export
 * table. Each function logs its call in the shared g_core, and those with a scripted result answer
 * from the fields a test has set. Strings handed out are kept in g_live_strings, so a release can
 * be matched to its allocation. InstallFakeCore must run before these functions are called, since
 * they use g_core without checking it.
 */
#include "support/fake_core.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <set>

#include "os/clock.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

std::unique_ptr<FakeCore> g_core;
std::set<char*> g_live_strings;

void ResetCore() {
  for (char* s : g_live_strings) delete[] s;
  g_live_strings.clear();
  g_core.reset();
}
const bool registered = (RegisterReset(ResetCore), true);

char* NewString(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  char* s = new char[text->size() + 1];
  std::memcpy(s, text->c_str(), text->size() + 1);
  g_live_strings.insert(s);
  ++g_core->strings_outstanding;
  return s;
}

void FreeString(char* text) {
  g_core->calls.push_back("FreeString");
  // The erase is lookup and removal in one step, so a second release of the same pointer finds
  // nothing and never reaches delete[].
  if (text == nullptr || g_live_strings.erase(text) == 0) {
    ReportProblem("QuorcoreFreeString of a string the core did not hand out (or twice)");
    return;
  }
  --g_core->strings_outstanding;
  delete[] text;
}

char* XrayVersion() {
  g_core->calls.push_back("XrayVersion");
  return NewString(g_core->version);
}

void SetAssetsPath(const char* folder) {
  g_core->calls.push_back("SetAssetsPath");
  g_core->assets_paths.push_back(folder);
}

char* XrayStart(const char* configuration) {
  g_core->calls.push_back("XrayStart");
  g_core->configurations.push_back(configuration);
  g_core->start_times.push_back(Now());
  // Only the pointer is kept here, so it dangles once the caller frees its text; configurations
  // holds the copy.
  g_core->started_with = configuration;
  // With start_errors {none, "busy"}, attempt 0 succeeds, attempt 1 returns "busy", and attempt 2
  // is past the end and succeeds.
  std::size_t attempt = g_core->configurations.size() - 1;
  if (attempt < g_core->start_errors.size() && g_core->start_errors[attempt]) {
    return NewString(g_core->start_errors[attempt]);
  }
  g_core->running = true;
  return nullptr;
}

char* XrayStop() {
  g_core->calls.push_back("XrayStop");
  if (g_core->stop_stall_ms > 0) os::Sleep(g_core->stop_stall_ms);
  g_core->running = false;
  return NewString(g_core->stop_error);
}

int32_t XrayIsRunning() {
  g_core->calls.push_back("XrayIsRunning");
  if (!g_core->running) return 0;
  // A value of 2 answers 1, 1, 0; a negative value skips both tests and is never counted down.
  if (g_core->running_polls == 0) {
    g_core->running = false;
    return 0;
  }
  if (g_core->running_polls > 0) --g_core->running_polls;
  return 1;
}

}  // namespace

FakeCore& InstallFakeCore(const std::u16string& path, const std::string& missing_export) {
  g_core = std::make_unique<FakeCore>();
  std::map<std::string, void*> exports = {
      {"QuorcoreFreeString", reinterpret_cast<void*>(&FreeString)},
      {"QuorcoreXrayVersion", reinterpret_cast<void*>(&XrayVersion)},
      {"QuorcoreSetAssetsPath", reinterpret_cast<void*>(&SetAssetsPath)},
      {"QuorcoreXrayStart", reinterpret_cast<void*>(&XrayStart)},
      {"QuorcoreXrayStop", reinterpret_cast<void*>(&XrayStop)},
      {"QuorcoreXrayIsRunning", reinterpret_cast<void*>(&XrayIsRunning)},
  };
  exports.erase(missing_export);
  RegisterLibrary(path, std::move(exports));
  return *g_core;
}

FakeCore* InstalledFakeCore() {
  return g_core.get();
}

}  // namespace quor::fake
