// Every seam call of a standalone run, failed in turn.
#include <algorithm>
#include <csignal>
#include <string>

#include "core/identify.h"
#include "core/standalone.h"
#include "support/fault_sweep.h"

namespace quor {
namespace {

constexpr char kMissingLibrary[] = "QUOR worker: bundled library missing or incompatible\n";
// An odd size, so the configuration's N + 1 byte buffer is the only freed block of its size.
const std::string kConfig = "{\"inbounds\":[]," + std::string(760, ' ') + "\"outbounds\":[]}";

std::string Frame(const std::string& config) {
  std::string frame = "QUOR-WORKER/1\n";
  auto n = static_cast<uint32_t>(config.size());
  for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>(n >> shift);
  return frame + config;
}

bool IsOneOf(const fake::Fault* fault, std::initializer_list<const char*> calls) {
  return fault != nullptr &&
         std::any_of(calls.begin(), calls.end(), [&](const char* c) { return fault->call == c; });
}

int CountOf(const std::vector<std::string>& calls, const std::string& name) {
  return static_cast<int>(std::count(calls.begin(), calls.end(), name));
}

int RunWithAssetsAndSignal() {
  g_standalone_stop_flag = 0;
  fake::InstallFakeCore();
  fake::SetStdin(Frame(kConfig));
  fake::SetEnv(u"XRAY_LOCATION_ASSET", u"C:\\assets \u00e9");
  fake::RaiseSignalAt(1050, SIGINT);
  return RunStandaloneCore();
}

// The exit code is one the run's failure table names for the phase that failed, and a 0 means
// that the core was started with the configuration, given the asset folder and stopped.
void CheckStandalone(const int& code, const fake::Fault* fault) {
  const fake::FakeCore& core = *fake::InstalledFakeCore();
  const int starts = CountOf(core.calls, "XrayStart");
  EXPECT_FALSE(fake::EndedBySignal()) << "a signal met no handler while the core ran";
  EXPECT_EQ(fake::StdoutText(), "");
  switch (code) {
    case 0:
      ASSERT_EQ(starts, 1);
      EXPECT_EQ(core.configurations[0], kConfig);
      EXPECT_EQ(core.calls.back(), "XrayStop");
      EXPECT_EQ(fake::StderrText(), "");
      // Only a variable that reads as unset may go without an asset folder.
      if (!IsOneOf(fault, {"GetEnvironmentVariableW"})) {
        EXPECT_THAT(core.assets_paths, ::testing::ElementsAre("C:\\assets \xc3\xa9"));
      }
      break;
    case 65:
      EXPECT_TRUE(IsOneOf(fault, {"ReadFile"}));
      EXPECT_EQ(starts, 0);
      EXPECT_THAT(fake::StderrText(), ::testing::AnyOf("Invalid worker frame\n",
                                                       "Incomplete or trailing worker input\n"));
      break;
    case 69:
      EXPECT_TRUE(IsOneOf(
          fault, {"GetModuleFileNameW", "AddDllDirectory", "LoadLibraryExW", "GetProcAddress"}));
      EXPECT_EQ(starts, 0);
      EXPECT_EQ(fake::StderrText(), kMissingLibrary);
      break;
    case 70:
      ASSERT_NE(fault, nullptr);
      EXPECT_EQ(fake::StderrText(), "");
      if (starts == 0) {
        EXPECT_TRUE(IsOneOf(fault, {"HeapAlloc"})) << "no memory is the only 70 before start";
      } else {
        // Once started, the core is always stopped.
        EXPECT_EQ(core.calls.back(), "XrayStop");
        EXPECT_FALSE(core.running);
      }
      break;
    default:
      ADD_FAILURE() << "exit code " << code << " is not in the table";
  }
}

TEST(StandaloneSweepTest, EveryFailingCallEndsWithATableOutcomeAndNothingLeft) {
  fake::SweepOptions options;
  options.secret_size = kConfig.size() + 1;
  std::size_t swept = fake::SweepFaults<int>(RunWithAssetsAndSignal, CheckStandalone, options);
  fake::ReportSwept("standalone", swept);
  EXPECT_GE(swept, 10u) << "the recorded run made fewer seam calls than a start needs";
}

TEST(StandaloneSweepTest, IdentifyPrintsItsLineOrSaysTheLibraryIsMissing) {
  std::size_t swept = fake::SweepFaults<int>(
      [] {
        fake::InstallFakeCore();
        return IdentifyCore();
      },
      [](const int& code, const fake::Fault* fault) {
        if (code == 0) {
          EXPECT_EQ(fake::StdoutText(), "QUOR-WORKER/1 Xray 25.3.6 (Vardox test core)\n");
          EXPECT_EQ(fake::StderrText(), "");
          return;
        }
        EXPECT_EQ(code, 69);
        EXPECT_NE(fault, nullptr);
        EXPECT_EQ(fake::StdoutText(), "");
        EXPECT_EQ(fake::StderrText(), kMissingLibrary);
      });
  fake::ReportSwept("identify", swept);
  EXPECT_GE(swept, 8u);
}

// What the sweep found: without its handlers a signal would end the worker with the core still
// running, so the core is stopped at once and the run ends with 70.
TEST(StandaloneSweepTest, AHandlerThatCannotBeInstalledStopsTheCore) {
  for (int failing : {1, 2}) {
    fake::Reset();
    fake::FailCall("signal", failing, 22);
    fake::At(60000, [] { throw fake::Deadlock("still running a minute after the start"); });
    EXPECT_EQ(RunWithAssetsAndSignal(), 70) << failing;
    const fake::FakeCore& core = *fake::InstalledFakeCore();
    EXPECT_EQ(core.calls.back(), "XrayStop") << failing;
    EXPECT_EQ(CountOf(core.calls, "XrayIsRunning"), 0) << failing;
    EXPECT_FALSE(fake::EndedBySignal()) << failing;
    EXPECT_EQ(fake::StderrText(), "") << failing;
    EXPECT_EQ(fake::Now(), 0u) << "stopped without a poll";
  }
}

}  // namespace
}  // namespace quor
