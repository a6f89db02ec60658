/*
 * Runs the worker's command line dispatcher in-process and pins the exit code, the stderr text and
 * the stdin mode for accepted and refused argument lists. A helper builds a C-style argv with a
 * program name in front, and the tests then read what happened back from the fake OS. That state
 * is shared, so the tests that loop over several forms reset it before each one, or the output of
 * one would show up in the next.
 */
#include "app/dispatch.h"

#include <string>
#include <vector>

#include "service/service_host.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using fake::FakeOsTest;

// The arguments are taken by value because argv needs writable char pointers, and the copies keep
// these valid for the whole call.
int Dispatch(std::vector<std::string> args) {
  std::vector<char*> argv;
  std::string program = "quor-worker.exe";
  argv.push_back(program.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The closing null is left out of the count: for one argument argv holds three entries and argc
  // is 2.
  return DispatchMode(static_cast<int>(argv.size() - 1), argv.data());
}

constexpr char kUnsupported[] = "QUOR internal worker: unsupported invocation\n";

class DispatchTest : public FakeOsTest {};

TEST_F(DispatchTest, UnsupportedFormsExit64WithTheUsageLine) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--IDENTIFY"},
      {"--identify", "x"},
      {"--identify="},
      {"--worker-v1", "extra"},
      {"--worker-v1=1"},
      {"--worker-win-tun-v2"},
      {"--worker-win-tun-v1"},
      {"--check-install-dir"},
      {"--create-install-dir"},
      {"--service", "x"},
      {"--install-service", "a", "b"},
      {"--check-install-dir", "C:\\x", "y"},
      {"-identify"},
      {""},
      {"--identify "},
      {"--console-ctrl-c"},
      {"--console-ctrl-c", "1", "2"},
  };
  for (const auto& args : cases) {
    fake::Reset();
    std::string shown;
    for (auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(Dispatch(args), 64) << shown;
    EXPECT_EQ(fake::StderrText(), kUnsupported) << shown;
    EXPECT_EQ(fake::StdoutText(), "") << shown;
    // A refused form must leave stdin in its text mode, so the refusal has to come before the
    // switch.
    EXPECT_FALSE(fake::StdinIsBinary()) << shown;
  }
}

TEST_F(DispatchTest, IdentifySwitchesStdinToBinaryBeforeItRuns) {
  // No core library is installed, so identify fails after the switch.
  EXPECT_EQ(Dispatch({"--identify"}), 69);
  EXPECT_TRUE(fake::StdinIsBinary());
  EXPECT_EQ(fake::StderrText(), "QUOR worker: bundled library missing or incompatible\n");
}

TEST_F(DispatchTest, WorkerV1SwitchesStdinToBinary) {
  fake::SetStdin("");
  // Exit 65 rather than 64 shows that the word was routed and the handler itself turned down the
  // empty input.
  EXPECT_EQ(Dispatch({"--worker-v1"}), 65);
  EXPECT_TRUE(fake::StdinIsBinary());
  EXPECT_EQ(fake::StderrText(), "Invalid worker frame\n");
}

TEST_F(DispatchTest, ServiceFromAConsoleIs64AndSilent) {
  EXPECT_EQ(Dispatch({"--service"}), 64);
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_EQ(fake::StdoutText(), "");
  os::CloseHandle(ServiceStopEvent());  // lives as long as the process would
  ResetServiceHostForTesting();
}

TEST_F(DispatchTest, ModesWithOneArgumentReachTheirHandlers) {
  // Handlers that are not built yet answer "not available" with 70; reaching them at all
  // shows the mode table routed the exact word with exactly one argument.
  for (const char* mode : {"--worker-win-tun-v1", "--worker-win-tun-v2"}) {
    fake::Reset();
    EXPECT_NE(Dispatch({mode, "1:00"}), 64) << mode;
    EXPECT_NE(fake::StderrText(), kUnsupported) << mode;
  }
}

}  // namespace
}  // namespace quor
