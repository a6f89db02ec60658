/*
 * Turns each netsh launch into a child script that plays out what the shared model plans for it.
 * InstallFakeNetsh creates the state and hooks AnswerNetsh into child creation, so it has to run
 * before the logic starts netsh. At launch the run is planned and logged; the new state is stored
 * later, when the script reaches that step. The test reads the outcome through the same FakeNetsh
 * object, which a reset destroys.
 */
#include "support/fake_netsh.h"

#include <memory>

#include "common/utf.h"
#include "support/fake_child_process.h"
#include "support/fake_registry.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

constexpr char16_t kMarkerKey[] = u"SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters";
constexpr char16_t kMarkerName[] = u"KillSwitchBlock";

std::unique_ptr<FakeNetsh> g_netsh;
std::u16string g_tool;

// Dropping the object is enough to switch the answers off: AnswerNetsh checks it for null before
// it looks at the tool path.
void ResetNetsh() {
  g_netsh.reset();
}
const bool registered = (RegisterReset(ResetNetsh), true);

std::string Utf8(const std::u16string& text) {
  // A UTF-16 unit needs at most three UTF-8 bytes (a surrogate pair takes four for two units), so
  // ten units never need more than these 30 bytes.
  std::string out(text.size() * 3, '\0');
  std::size_t written = 0;
  if (!Utf16ToUtf8(text.data(), text.size(), out.data(), out.size(), &written)) return "";
  out.resize(written);
  return out;
}

ChildScript AnswerNetsh(const ChildLaunch& launch) {
  FakeNetsh* netsh = g_netsh.get();
  // An empty script leaves the child to the default behaviour.
  if (netsh == nullptr || launch.application != g_tool) return {};
  std::vector<std::string> args = netsh_model::SplitCommandLine(Utf8(launch.command_line));
  netsh_model::Run run = netsh_model::Plan(args, netsh->state);
  // Taken before the push, so it is the new run's position. The script keeps this index and not a
  // reference, because a later launch may make the vector move its elements.
  std::size_t index = netsh->runs.size();
  netsh->runs.push_back({args, KillSwitchMarkerIsSet(), false});

  ChildScript script;
  if (run.stall_ms > 0) script.push_back(Pause(run.stall_ms));
  if (run.flood_bytes > 0) script.push_back(Write(netsh_model::FloodBytes(run.flood_bytes)));
  // `after` is captured by value, since `run` is gone when the step executes. A script that never
  // gets this far leaves the state unchanged and `carried_out` false.
  script.push_back(Do([netsh, index, after = run.after] {
    netsh->state = after;
    netsh->runs[index].carried_out = true;
  }));
  script.push_back(Write(run.output));
  // Output closes before the pause, so a reader sees its end while the process is still running.
  if (run.linger_ms > 0) {
    script.push_back(CloseOutput());
    script.push_back(Pause(run.linger_ms));
  }
  script.push_back(Exit(run.exit_code));
  return script;
}

}  // namespace

std::vector<std::string> FakeNetsh::Commands() const {
  std::vector<std::string> commands;
  for (const Invocation& run : runs) {
    std::string joined;
    // Nothing is quoted, so an argument containing a space looks like two in the result.
    for (const std::string& a : run.args) joined += (joined.empty() ? "" : " ") + a;
    commands.push_back(joined);
  }
  return commands;
}

void FakeNetsh::SetAllPolicies(const std::string& policy) {
  for (std::string& p : state.policy) p = policy;
}

void FakeNetsh::AddRule(const std::string& name, std::vector<std::string> parameters) {
  state.rules.push_back({name, std::move(parameters)});
}

void FakeNetsh::Behave(const std::string& match, const std::string& kind, uint64_t value) {
  state.behaviours.push_back({match, kind, value});
}

// A second call replaces the object, which invalidates the reference returned by the first.
FakeNetsh& InstallFakeNetsh() {
  g_netsh = std::make_unique<FakeNetsh>();
  g_tool = std::u16string(kDefaultSystemDirectory) + u"\\netsh.exe";
  SetChildBehaviour(AnswerNetsh);
  return *g_netsh;
}

bool KillSwitchMarkerIsSet() {
  auto value = GetRegistryValue(kMarkerKey, kMarkerName);
  // DWORD 1 is the bytes 01 00 00 00. The explicit length 4 is needed because the string would
  // otherwise end at the first zero byte.
  return value && value->type == kRegDword && value->bytes == std::string("\1\0\0\0", 4);
}

}  // namespace quor::fake
