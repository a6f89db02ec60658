// The client library's elevated launch (version 1), standalone run, identify and installation
// lookup over the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "client/elevated_launch.h"
#include "client/worker_process.h"
#include "os/child_process.h"
#include "os/object_wait.h"
#include "os/pipe_server.h"
#include "os/worker_job.h"
#include "quorclient.h"
#include "support/fake_child_process.h"
#include "support/fake_client_os.h"
#include "support/fake_console.h"
#include "support/fake_identity.h"
#include "support/fake_pipe_server.h"
#include "support/fake_registry.h"
#include "support/fake_test.h"
#include "support/fake_worker_job.h"
#include "support/fault_sweep.h"

namespace quor::client {
namespace {

// Drives the client library's C entry points on the fake's virtual clock: a test scripts what a
// launched process will do, calls the library, then checks the results and what the fake recorded.
// The script has to be in place before the call, because the launch takes it up while the call is
// still running. Elevated launches are played by a pipe client and a fake process, standalone and
// identify runs by child scripts chosen from the command line. Tests that loop over cases reset
// the world for each case and then set their script again. Three sweeps repeat a whole scenario
// once per recorded system call, with that one call failing.
const std::string kConfig = "{\"inbounds\":[]}";
// The worker's path under the default product folder. The installation test expects it even when
// the registry moves the install folder elsewhere.
constexpr char16_t kWorker[] = u"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe";

// Converts each UTF-16 unit to one char by itself, so the result is right for ASCII text only. It
// serves for comparing and printing the paths, names and command lines used here.
std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}

// The pipe the library created, as the test's fake world sees it.
std::shared_ptr<fake::PipeInstance> V1Pipe() {
  // The last instance in the list, so a test that makes one pipe gets that one. Null when there is
  // none, which a caller has to rule out before it dereferences the result.
  return fake::PipeInstances().empty() ? nullptr : fake::PipeInstances().back();
}

// Holds one client and a ready request for the elevated launches. The request points into kConfig
// and not at a copy, which works because kConfig outlives every test. The pipe clients are kept in
// launch order, so that a test can later ask what the first worker received or make it close its
// end.
class ClientLaunch : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    // The base goes first: it resets the fake world, and the token set below has to land in the
    // new one.
    FakeOsTest::SetUp();
    fake::SetOwnToken(fake::OwnToken{fake::WineUserSid(), 0, true});
    ASSERT_EQ(QuorClientCreate(nullptr, &client_), QUOR_OK);
    request_.config = kConfig.data();
    request_.config_length = kConfig.size();
  }
  void TearDown() override {
    // Before the base's checks, which count open handles and heap blocks: whatever the client
    // still held would be reported there as a leak.
    QuorClientDestroy(client_);
    FakeOsTest::TearDown();
  }
  // Every elevated launch connects to the pipe `connect_after_ms` later as `pid` (0: the
  // launched process itself), then answers `status`.
  void WorkerConnects(uint64_t connect_after_ms, uint32_t pid = 0, std::string status = "R") {
    // The body runs at the launch, so both delays count from then: WorkerConnects(300) connects
    // 300 ms after the launch and sends its status at 500 ms. The lambda also holds the fixture's
    // this pointer, since it adds to clients_.
    fake::SetElevatedLaunchBehaviour([=](fake::ElevatedLaunch& launch) {
      uint32_t as = pid != 0 ? pid : launch.process->pid;
      auto worker = fake::ConnectClientAt(fake::Now() + connect_after_ms, as);
      clients_.push_back(worker);
      // An empty status makes a worker that connects and then says nothing.
      if (!status.empty()) worker->SendAt(fake::Now() + connect_after_ms + 200, status);
    });
  }
  QUOR_CLIENT* client_ = nullptr;
  QUOR_TUNNEL_REQUEST request_{};
  QUOR_STATUS status_{};
  std::vector<std::shared_ptr<fake::PipeClient>> clients_;
};

TEST_F(ClientLaunch, ThePipeIsMadeAsTheHandshakeRequiresAndTheWorkerStartedElevated) {
  WorkerConnects(300);
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  auto pipe = V1Pipe();
  ASSERT_NE(pipe, nullptr);
  std::string name = Narrow(pipe->name);
  ASSERT_EQ(name.rfind("\\\\.\\pipe\\quor-tun-", 0), 0u) << name;
  // The fixed part, from the leading backslashes to "quor-tun-", is 18 characters long; what
  // follows must be exactly 32 lower-case hex digits.
  std::string hex = name.substr(18);
  EXPECT_THAT(hex, ::testing::MatchesRegex("[0-9a-f]{32}"));
  // With the first-instance flag, Windows refuses to create the pipe when the name already exists,
  // instead of adding an instance to somebody else's pipe.
  EXPECT_EQ(pipe->open_mode, 0x40080003u);  // overlapped, first instance, duplex
  EXPECT_EQ(pipe->pipe_mode, 8u);           // byte mode, remote clients rejected
  EXPECT_EQ(pipe->max_instances, 1u);
  // A protected DACL, so nothing is inherited into it: full access for Local System, the built-in
  // Administrators and one user SID, and no entry for anyone else.
  EXPECT_EQ(Narrow(pipe->sddl), "D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;S-1-5-21-0-0-0-1000)");
  ASSERT_EQ(fake::ElevatedLaunches().size(), 1u);
  EXPECT_EQ(fake::ElevatedLaunches()[0].file, kWorker);
  // The worker learns the pipe's name from its command line, so the hex digits here must be the
  // same ones the pipe was created with.
  EXPECT_EQ(Narrow(fake::ElevatedLaunches()[0].parameters), "--worker-win-tun-v1 1000:" + hex);
  std::string received = clients_[0]->Received();
  EXPECT_EQ(received.substr(0, 14), "QUOR-WORKER/1\n");
  // 14 bytes of magic and 12 bytes that this test does not look into put the config at offset 26.
  // Comparing the whole rest also shows that nothing is sent after the config.
  EXPECT_EQ(received.substr(26), kConfig);
  EXPECT_EQ(status_.peer_process_id, status_.expected_process_id);

  // Ended by closing the pipe; the worker then exits, and its exit code is there to read.
  EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_CLOSE, &status_), QUOR_OK);
  EXPECT_TRUE(pipe->Closed());
  auto worker = fake::ElevatedLaunches()[0].process;
  // The worker ends 150 ms after the pipe was closed, so the exit code is not there yet when it is
  // asked for. The call below has to wait for it, within its limit of 1000 ms.
  fake::At(fake::Now() + 150, [worker] {
    worker->exited = true;
    worker->exit_code = 0;
  });
  // Starts at a value the worker does not exit with, so a call that left it alone would fail the
  // check for 0.
  uint32_t code = 99;
  EXPECT_EQ(QuorTunnelWorkerExitCode(tunnel, 1000, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 0u);
  // Ending the tunnel is not closing it: the object was still needed for the exit code, and it has
  // to be closed before TearDown looks for leaks.
  QuorTunnelClose(tunnel);
}

TEST_F(ClientLaunch, WaitEndsWhenTheWorkerExits) {
  WorkerConnects(100);
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  auto worker = fake::ElevatedLaunches()[0].process;
  // An absolute time, well after the status arrives at 300 ms. Just the process ends here and the
  // pipe client stays connected, so the wait must notice the exit itself and not a broken pipe.
  fake::At(4000, [worker] {
    worker->exited = true;
    worker->exit_code = 70;
  });
  void* handle = nullptr;
  ASSERT_EQ(QuorTunnelWaitHandle(tunnel, &handle), QUOR_OK);
  // The library hands the event out as a plain pointer-sized handle; the fake's wait takes an
  // os::Handle, hence the two casts.
  os::Handle event = static_cast<os::Handle>(reinterpret_cast<std::uintptr_t>(handle));
  EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_OK);
  EXPECT_LE(fake::Now(), 4010u);
  // A timeout of 0 only polls: the event must already be set when QuorTunnelWait returns, not some
  // time later.
  EXPECT_EQ(os::WaitForAnyObject(&event, 1, 0), os::kWaitObject0) << "set with the end";
  uint32_t code = 0;
  EXPECT_EQ(QuorTunnelWorkerExitCode(tunnel, 0, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 70u);
  QuorTunnelClose(tunnel);
}

// A worker that exits lets go of the pipe: the wait handle is set then, with nobody waiting in
// the library.
TEST_F(ClientLaunch, TheWaitHandleIsSetWhenTheWorkerLetsGoOfThePipe) {
  WorkerConnects(100);
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  void* handle = nullptr;
  ASSERT_EQ(QuorTunnelWaitHandle(tunnel, &handle), QUOR_OK);
  os::Handle event = static_cast<os::Handle>(reinterpret_cast<std::uintptr_t>(handle));
  // The worker is running and the pipe is open, so the event must stay unset for this whole
  // second. A handle that was signalled from the start would pass the later wait by mistake.
  EXPECT_EQ(os::WaitForAnyObject(&event, 1, 1000), os::kWaitTimeout);
  auto worker = fake::ElevatedLaunches()[0].process;
  uint64_t exits_at = fake::Now() + 2000;
  // The pipe's closing and the process's exit are set for the same instant, 2000 ms from now, as
  // when a real process ends and its handles go with it.
  clients_[0]->CloseAt(exits_at);
  fake::At(exits_at, [worker] {
    worker->exited = true;
    worker->exit_code = 0;
  });
  EXPECT_EQ(os::WaitForAnyObject(&event, 1, os::kInfinite), os::kWaitObject0);
  // The exact time, with no allowance for a polling interval: the closing itself sets the event,
  // while no library call is running.
  EXPECT_EQ(fake::Now(), exits_at);
  EXPECT_EQ(QuorTunnelWait(tunnel, 0, &status_), QUOR_OK);
  QuorTunnelClose(tunnel);
}

// A worker that answers anything but 'R' ends once its pipe is gone; its exit code is reported.
TEST_F(ClientLaunch, AnAnswerOtherThanRunningReportsTheWorkersExitCode) {
  WorkerConnects(100, 0, "C");
  fake::At(2000, [] {
    // Looked up when the event fires and not when it is scheduled, because at that point nothing
    // has been launched and the list is still empty. The answer arrives at 300 ms and the exit at
    // 2000 ms, so the call must stay until then to report code 65.
    auto worker = fake::ElevatedLaunches()[0].process;
    worker->exited = true;
    worker->exit_code = 65;
  });
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_CONFIG_REFUSED);
  EXPECT_EQ(tunnel, nullptr);
  EXPECT_TRUE(V1Pipe()->Closed());
  EXPECT_TRUE(status_.worker_exited);
  EXPECT_EQ(status_.worker_exit_code, 65u);
  EXPECT_EQ(status_.status_byte, 'C');
}

// A request the library refuses makes no pipe, starts no worker and shows no prompt.
TEST_F(ClientLaunch, ARefusedRequestStartsNoWorker) {
  WorkerConnects(100);
  // The length is passed explicitly because the text contains a NUL; without it the string would
  // end after the brace and the case would not test an embedded NUL.
  const std::string nul("{\0}", 3);
  QUOR_TUNNEL_REQUEST bad = request_;
  bad.config = nul.data();
  bad.config_length = nul.size();
  QUOR_TUNNEL_REQUEST missing = request_;
  missing.geoip_path = u"C:\\missing.dat";
  struct Case {
    const QUOR_TUNNEL_REQUEST* request;
    uint32_t flags, timeout_ms;
    QUOR_RESULT result;
  };
  // One reason for refusal per case: a NUL in the config, a geoip file that is not there, an
  // unknown flag, and no time at all. The checks after the loop cover all four, since the world is
  // not reset in between.
  const Case cases[] = {{&bad, 0, 10000, QUOR_INVALID_ARGUMENT},
                        {&missing, 0, 10000, QUOR_FILE_ERROR},
                        {&request_, 0x80, 10000, QUOR_INVALID_ARGUMENT},
                        {&request_, 0, 0, QUOR_INVALID_ARGUMENT}};
  for (const Case& c : cases) {
    QUOR_TUNNEL* tunnel = nullptr;
    EXPECT_EQ(
        QuorTunnelElevated(client_, c.request, nullptr, c.flags, c.timeout_ms, &tunnel, &status_),
        c.result);
    EXPECT_EQ(tunnel, nullptr);
  }
  EXPECT_TRUE(fake::ElevatedLaunches().empty());
  EXPECT_TRUE(fake::PipeInstances().empty());
}

TEST_F(ClientLaunch, ACancelledPromptIsItsOwnResult) {
  // 1223 is ERROR_CANCELLED, which Windows reports when the user declines the elevation prompt.
  // The pipe already exists by then, so the test also checks that it is closed again.
  fake::SetElevatedLaunchBehaviour(nullptr, 1223);
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_ELEVATION_CANCELLED);
  EXPECT_EQ(status_.win32_error, 1223u);
  EXPECT_TRUE(V1Pipe()->Closed());
}

TEST_F(ClientLaunch, AWorkerThatDiesBeforeItConnectsIsSeenAtOnce) {
  fake::SetElevatedLaunchBehaviour([](fake::ElevatedLaunch& launch) {
    auto worker = launch.process;
    fake::At(fake::Now() + 80, [worker] {
      worker->exited = true;
      worker->exit_code = 65;
    });
  });
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 60000, &tunnel, &status_),
            QUOR_WORKER_EXITED);
  // The worker dies 80 ms after a launch at time 0. Returning at exactly 80 shows that the process
  // is watched together with the connect, and that the 60000 ms limit is not waited out.
  EXPECT_EQ(fake::Now(), 80u);
  EXPECT_TRUE(status_.worker_exited);
  EXPECT_EQ(status_.worker_exit_code, 65u);
  EXPECT_FALSE(V1Pipe()->connect_pending) << "the connect must be cancelled first";
}

TEST_F(ClientLaunch, NoConnectionByTheDeadlineTimesOut) {
  // The launched process neither connects nor exits, so nothing but the time limit can end the
  // call.
  fake::SetElevatedLaunchBehaviour([](fake::ElevatedLaunch&) {});
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorElevatedLaunch(client_, nullptr, 0, 20000, &tunnel, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(fake::Now(), 20000u);
  EXPECT_EQ(tunnel, nullptr);
}

TEST_F(ClientLaunch, AConnectionFromAnotherProcessGetsNothing) {
  WorkerConnects(100, /*pid=*/4444);
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelElevated(client_, &request_, nullptr, 0, 10000, &tunnel, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_UNTRUSTED_PEER);
  EXPECT_EQ(status_.peer_process_id, 4444u);
  EXPECT_EQ(status_.expected_process_id, fake::ElevatedLaunches()[0].process->pid);
  // Not even the magic may go out: the peer's process id has to be compared with the launched one
  // before anything is written.
  EXPECT_EQ(clients_[0]->Received(), "");
  EXPECT_TRUE(V1Pipe()->Closed());
}

TEST_F(ClientLaunch, ATakenPipeNameIsRefused) {
  fake::SetElevatedLaunchBehaviour([](fake::ElevatedLaunch&) {});
  // The names are random; every name is taken here, so whatever the library picks is.
  LaunchShape shape;
  shape.hex = "0123456789abcdef0123456789abcdef";
  // Fixes the hex part of the name for this client, so that the test can occupy exactly that name
  // beforehand. With a random name there would be nothing to collide with.
  client_->launch_shape = shape;
  fake::OccupyPipeName(u"\\\\.\\pipe\\quor-tun-0123456789abcdef0123456789abcdef");
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorElevatedLaunch(client_, nullptr, 0, 20000, &tunnel, &status_), QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_UNTRUSTED_PEER);
  EXPECT_TRUE(fake::ElevatedLaunches().empty()) << "no worker is started for a taken name";
}

TEST_F(ClientLaunch, AnElevatedCallerStartsTheWorkerWithoutAPrompt) {
  fake::SetChildBehaviour([this](const fake::ChildLaunch&) {
    // Runs as the child's first step, when the newest entry in the list of children is the child
    // itself. Its process id is the one the library expects on the pipe, so the connection is
    // accepted and the 'C' is read 10 ms later.
    return fake::ChildScript{fake::Do([this] {
                               auto worker =
                                   fake::ConnectClient(fake::Children().back()->process->pid);
                               worker->SendAt(fake::Now() + 10, "C");
                               clients_.push_back(worker);
                             }),
                             fake::Pause(fake::kForever)};
  });
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelElevated(client_, &request_, nullptr, QUOR_LAUNCH_NO_PROMPT, 1000, &tunnel,
                               &status_),
            QUOR_CONFIG_REFUSED);
  ASSERT_EQ(fake::Children().size(), 1u);
  const fake::ChildLaunch& launch = fake::Children()[0]->launch;
  EXPECT_EQ(launch.application, kWorker);
  EXPECT_NE(launch.creation_flags & 0x08000000u, 0u) << "no console window";
  EXPECT_TRUE(launch.inherited.empty());
  EXPECT_TRUE(fake::ElevatedLaunches().empty());
  // The script pauses for good, and a refused config does not make this fake worker exit, so the
  // test ends it.
  fake::EndProcess(fake::Children()[0]->process, 65);
}

TEST(ClientLaunchSweep, ElevatedTunnel) {
  QUOR_CLIENT* client = nullptr;
  // Created before the sweep begins, so the calls it makes are neither recorded nor failed; the
  // same client serves every run.
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  std::vector<std::shared_ptr<fake::PipeClient>> workers;
  auto run = [&]() -> QUOR_STATUS {
    // Each run starts in a reset world. Pipe clients of the run before must not be kept, and the
    // token and the launch script have to be set again.
    workers.clear();
    fake::SetOwnToken(fake::OwnToken{fake::WineUserSid(), 0, true});
    fake::SetElevatedLaunchBehaviour([&](fake::ElevatedLaunch& launch) {
      auto worker = fake::ConnectClientAt(fake::Now() + 100, launch.process->pid);
      worker->SendAt(fake::Now() + 300, "R");
      workers.push_back(worker);
      auto process = launch.process;
      // Lets the worker end by itself at 5000 ms, so a run that waits for its exit comes to an end
      // long before the sweep's limit counts it as hung.
      fake::At(fake::Now() + 5000, [process] {
        process->exited = true;
        process->exit_code = 0;
      });
    });
    QUOR_TUNNEL_REQUEST request{};
    request.config = kConfig.data();
    request.config_length = kConfig.size();
    QUOR_STATUS status{};
    QUOR_TUNNEL* tunnel = nullptr;
    QuorTunnelElevated(client, &request, nullptr, 0, 10000, &tunnel, &status);
    // Called whether or not the launch succeeded, so it must also accept the null that a failed
    // launch leaves. The sweep checks for leaks right after the run, and a tunnel left open would
    // show up there.
    QuorTunnelClose(tunnel);
    return status;
  };
  auto check = [](const QUOR_STATUS& status, const fake::Fault* fault) {
    if (fault == nullptr) {
      EXPECT_EQ(status.result, QUOR_TUNNEL_RUNNING);
    } else {
      EXPECT_NE(status.result, QUOR_OK);
    }
  };
  fake::ReportSwept("client_elevated_tunnel", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

// Holds one client for the standalone, identify and installation tests. The order in SetUp and
// TearDown matters as in ClientLaunch: reset before the client is made, destroy it before the leak
// checks.
class ClientStandalone : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ASSERT_EQ(QuorClientCreate(nullptr, &client_), QUOR_OK);
  }
  void TearDown() override {
    QuorClientDestroy(client_);
    FakeOsTest::TearDown();
  }
  QUOR_RESULT Start(QUOR_STANDALONE** standalone, uint32_t timeout_ms = 5000) {
    return QuorStandaloneStart(client_, nullptr, kConfig.data(), kConfig.size(), 0, timeout_ms,
                               standalone, &status_);
  }
  QUOR_CLIENT* client_ = nullptr;
  QUOR_STATUS status_{};
};

// Worker and helper are the same executable, so the application path cannot tell them apart; the
// switch on the command line can.
bool IsHelper(const fake::ChildLaunch& launch) {
  return Narrow(launch.command_line).find("--console-ctrl-c") != std::string::npos;
}

std::vector<std::shared_ptr<fake::Child>> Helpers() {
  std::vector<std::shared_ptr<fake::Child>> helpers;
  for (auto& child : fake::Children()) {
    if (IsHelper(child->launch)) helpers.push_back(child);
  }
  return helpers;
}

// The helper as the worker's "--console-ctrl-c <pid>" mode behaves: it joins the console of
// <pid> and generates Ctrl+C there (exit 0), or finds no console to join (exit 69).
fake::ChildScript HelperScript(const fake::ChildLaunch& launch) {
  std::string line = Narrow(launch.command_line);
  // Takes the digits after the last space: a line ending in "--console-ctrl-c 1234" gives 1234.
  uint32_t pid = static_cast<uint32_t>(std::stoul(line.substr(line.rfind(' ') + 1)));
  // The Ctrl+C is generated while the script is being built, that is, at the helper's launch; the
  // script that remains only exits. Exit code 69 is what makes the library try again.
  return fake::ChildScript{fake::Exit(fake::GenerateCtrlCInConsoleOf(pid) ? 0 : 69)};
}

// Workers run until Ctrl+C reaches them and then stop cleanly 120 ms later; `worker` overrides
// what a worker does.
void RunsUntilCtrlC(fake::ChildScript worker = {fake::Pause(fake::kForever)}) {
  // Both behaviours belong to the fake world, so a test that calls Reset() has to call this
  // function again before it starts a worker.
  fake::SetChildBehaviour([worker](const fake::ChildLaunch& launch) {
    return IsHelper(launch) ? HelperScript(launch) : worker;
  });
  fake::SetCtrlCBehaviour([](const std::shared_ptr<fake::Process>& process) {
    fake::At(fake::Now() + 120, [process] { fake::EndProcess(process, 0); });
  });
}

TEST_F(ClientStandalone, TheFrameGoesToStandardInputAndAHelperStopsTheWorker) {
  RunsUntilCtrlC();
  QUOR_STANDALONE* standalone = nullptr;
  ASSERT_EQ(Start(&standalone), QUOR_OK);
  ASSERT_EQ(fake::Children().size(), 1u);
  const fake::Child& child = *fake::Children()[0];
  // The frame's length field is four bytes, high byte first: 15 bytes of config give 0, 0, 0, 15.
  // Filling just the last byte is enough for a config of up to 255 bytes.
  std::string length = {0, 0, 0, static_cast<char>(kConfig.size())};
  EXPECT_EQ(child.input, "QUOR-WORKER/1\n" + length + kConfig);
  EXPECT_TRUE(child.input_ended) << "the worker starts the core only at the end of its input";
  EXPECT_EQ(Narrow(child.launch.command_line), "\"" + Narrow(kWorker) + "\" --worker-v1");
  EXPECT_NE(child.launch.creation_flags & 0x08000000u, 0u) << "no console window";
  // The worker gets the read end of its input and nothing more. If it also held the write end, its
  // input would not end when the library closes its own.
  EXPECT_THAT(child.launch.inherited, ::testing::ElementsAre("pipe-read"));

  uint32_t code = 99;
  // A wait that runs out must leave the worker running, or the stop that follows would have
  // nothing to stop.
  EXPECT_EQ(QuorStandaloneWait(standalone, 1000, &code, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(QuorStandaloneStop(standalone, 5000, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 0u);
  ASSERT_EQ(Helpers().size(), 1u);
  const fake::ChildLaunch& helper = Helpers()[0]->launch;
  EXPECT_EQ(helper.application, kWorker) << "the worker's own image, by its full path";
  EXPECT_EQ(Narrow(helper.command_line),
            "\"" + Narrow(kWorker) + "\" --console-ctrl-c " + std::to_string(child.process->pid));
  // The mask holds CREATE_NO_WINDOW and DETACHED_PROCESS, and only the second may be set. The
  // helper must start without a console because a process can be attached to just one, and it has
  // to join the worker's.
  EXPECT_EQ(helper.creation_flags & 0x08000008u, 0x8u) << "DETACHED_PROCESS: no console";
  EXPECT_THAT(helper.inherited, ::testing::IsEmpty());
  QuorStandaloneClose(standalone);
  // The worker left on the Ctrl+C, so the close had nothing to end by force.
  EXPECT_FALSE(child.terminated);
}

// Joining a console resets the joining process's handler table to the routine that calls
// ExitProcess, and the event comes later on a thread of its own: the caller must never join.
TEST_F(ClientStandalone, AStopNeverTouchesTheCallersConsoleOrHandlers) {
  for (uint32_t console : {0u, 7u}) {
    for (bool ignores : {false, true}) {
      SCOPED_TRACE("caller's console " + std::to_string(console) +
                   (ignores ? ", ignores Ctrl+C" : ""));
      fake::Reset();
      RunsUntilCtrlC();
      fake::SetOwnConsole(console);
      fake::SetProcessIgnoresCtrlC(ignores);
      fake::NoteRuntimeSigintHandler();  // the caller's signal(SIGINT)
      fake::AddOwnCtrlHandler("caller");
      QUOR_STANDALONE* standalone = nullptr;
      ASSERT_EQ(Start(&standalone), QUOR_OK);
      // A process started by one that ignores Ctrl+C ignores it too. The event is generated but
      // the scripted worker runs on, so the stop uses up its 3000 ms.
      if (ignores) {
        // The flag is inherited: the scripted worker, unlike the real one, keeps it.
        EXPECT_EQ(QuorStandaloneStop(standalone, 3000, nullptr, &status_), QUOR_TIMEOUT);
      } else {
        EXPECT_EQ(QuorStandaloneStop(standalone, 3000, nullptr, &status_), QUOR_OK);
      }
      QuorStandaloneClose(standalone);
      fake::AdvanceTo(fake::Now() + 1000);  // any late event has come by now
      EXPECT_THAT(fake::ConsoleSteps(), ::testing::IsEmpty());
      EXPECT_EQ(fake::OwnConsole(), console);
      EXPECT_EQ(fake::ProcessIgnoresCtrlC(), ignores);
      // Both of the caller's handlers are still there and in the same order; joining a console
      // would have reset the list.
      EXPECT_THAT(fake::OwnCtrlHandlers(), ::testing::ElementsAre("crt", "caller"));
      EXPECT_EQ(fake::CtrlCReceived(), 0);
      EXPECT_FALSE(fake::EndedByCtrlC());
    }
  }
}

// A worker started a moment ago has no console yet: the helper is run again until it has.
TEST_F(ClientStandalone, AStopRightAfterTheStartWaitsForTheWorkersConsole) {
  RunsUntilCtrlC();
  fake::SetChildConsoleDelay(300);
  QUOR_STANDALONE* standalone = nullptr;
  ASSERT_EQ(Start(&standalone), QUOR_OK);
  uint32_t code = 99;
  EXPECT_EQ(QuorStandaloneStop(standalone, 5000, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 0u);
  auto helpers = Helpers();
  ASSERT_GE(helpers.size(), 2u);
  // All helpers but the last came too early: they found no console and were started before it
  // existed at 300 ms.
  for (std::size_t i = 0; i + 1 < helpers.size(); ++i) {
    EXPECT_EQ(helpers[i]->process->exit_code, 69u);
    EXPECT_LT(helpers[i]->started_at, 300u);
  }
  EXPECT_EQ(helpers.back()->process->exit_code, 0u);
  // The console appears at 300 ms, the next try may come up to 20 ms later, then the event takes
  // its delay and the worker 120 ms to stop. The final 1 turns the strict comparison into "at
  // most".
  EXPECT_LT(fake::Now(), 300u + 20 + fake::kCtrlEventDelayMs + 120 + 1) << "retried promptly";
  QuorStandaloneClose(standalone);
}

// The retries end with the deadline, or with the worker's exit.
TEST_F(ClientStandalone, RetriesForAConsoleEndWithTheDeadlineOrTheWorker) {
  for (bool worker_exits : {false, true}) {
    SCOPED_TRACE(worker_exits ? "the worker exits" : "no console ever");
    fake::Reset();
    if (worker_exits) {
      RunsUntilCtrlC({fake::Pause(700), fake::Exit(70)});
    } else {
      RunsUntilCtrlC();
    }
    fake::SetChildConsoleDelay(fake::kForever);
    QUOR_STANDALONE* standalone = nullptr;
    ASSERT_EQ(Start(&standalone), QUOR_OK);
    uint32_t code = 99;
    if (worker_exits) {
      EXPECT_EQ(QuorStandaloneStop(standalone, 3000, &code, &status_), QUOR_OK);
      EXPECT_EQ(code, 70u);
      // The worker exits at 700 ms, which leaves 20 ms for the retry loop to notice.
      EXPECT_LE(fake::Now(), 720u);
    } else {
      EXPECT_EQ(QuorStandaloneStop(standalone, 3000, &code, &status_), QUOR_TIMEOUT);
      // The start takes no virtual time here, so the deadline falls at exactly 3000: the retries
      // neither give up early nor overrun it.
      EXPECT_EQ(fake::Now(), 3000u);
    }
    QuorStandaloneClose(standalone);
  }
}

TEST_F(ClientStandalone, AHelperThatFailsOrHangsIsReportedAndEnded) {
  struct Case {
    const char* name;
    fake::ChildScript helper;
    uint32_t fail_create = 0;
    QUOR_RESULT result;
  };
  // Code 69 is not among these cases because it means "no console yet" and leads to another try.
  // Any other failure of the helper has to be reported.
  const Case cases[] = {
      {"the event cannot be generated", {fake::Exit(70)}, 0, QUOR_SYSTEM_ERROR},
      {"a usage error", {fake::Exit(64)}, 0, QUOR_SYSTEM_ERROR},
      {"the helper hangs", {fake::Pause(fake::kForever)}, 0, QUOR_TIMEOUT},
      {"the helper cannot be started", {fake::Exit(0)}, 2, QUOR_SYSTEM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::ChildScript helper = c.helper;
    fake::SetChildBehaviour([helper](const fake::ChildLaunch& launch) {
      return IsHelper(launch) ? helper : fake::ChildScript{fake::Pause(fake::kForever)};
    });
    QUOR_STANDALONE* standalone = nullptr;
    ASSERT_EQ(Start(&standalone), QUOR_OK);
    // Armed only after the worker has started, so the next CreateProcessW, the one that fails, is
    // the helper's.
    if (c.fail_create != 0) fake::FailCall("CreateProcessW", 1, c.fail_create);
    EXPECT_EQ(QuorStandaloneStop(standalone, 2000, nullptr, &status_), c.result);
    // Matters most for the helper that hangs: the stop must end it at the deadline before it
    // returns. When the helper could not be started, the list is empty.
    for (auto& h : Helpers()) EXPECT_TRUE(h->process->exited) << "a helper left running";
    QuorStandaloneClose(standalone);
    EXPECT_TRUE(fake::Children()[0]->terminated) << "the close ends a worker that still runs";
  }
}

// A worker that has ended already is not stopped: its exit code is reported and no helper runs.
TEST_F(ClientStandalone, AStopAfterTheWorkerEndedRunsNoHelper) {
  RunsUntilCtrlC({fake::Pause(100), fake::Exit(70)});
  QUOR_STANDALONE* standalone = nullptr;
  ASSERT_EQ(Start(&standalone), QUOR_OK);
  // Moves past the exit at 100 ms, so the worker is already gone when the stop is called.
  fake::AdvanceTo(500);
  uint32_t code = 0;
  EXPECT_EQ(QuorStandaloneStop(standalone, 3000, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 70u);
  EXPECT_THAT(Helpers(), ::testing::IsEmpty());
  QuorStandaloneClose(standalone);
}

TEST_F(ClientStandalone, AWorkerThatStopsReadingIsReportedAndItsExitCodeKept) {
  fake::SetChildBehaviour(
      [](const fake::ChildLaunch&) { return fake::ChildScript{fake::Exit(65)}; });
  QUOR_STANDALONE* standalone = nullptr;
  EXPECT_EQ(Start(&standalone), QUOR_CONNECTION_CLOSED);
  // Unlike a start that times out, this one still hands out an object, because the worker's exit
  // code can be read through it. The caller therefore has to close it even though the start
  // failed.
  ASSERT_NE(standalone, nullptr);
  uint32_t code = 0;
  EXPECT_EQ(QuorStandaloneWait(standalone, 0, &code, &status_), QUOR_OK);
  EXPECT_EQ(code, 65u);
  QuorStandaloneClose(standalone);
}

// A worker that never reads its frame would hold a plain write for good: at the deadline it is
// ended, which breaks the pipe and so ends the write.
TEST_F(ClientStandalone, AWorkerThatNeverReadsItsFrameIsEndedAtTheDeadline) {
  fake::SetChildBehaviour(
      [](const fake::ChildLaunch&) { return fake::ChildScript{fake::Pause(fake::kForever)}; });
  // The frame is 33 bytes long: 14 of magic, 4 of length and 15 of config. With room for 8 unread
  // bytes, the write blocks.
  fake::SetUnreadInputLimit(8);
  QUOR_STANDALONE* standalone = nullptr;
  EXPECT_EQ(Start(&standalone, 2000), QUOR_TIMEOUT);
  EXPECT_EQ(standalone, nullptr) << "nothing is left open";
  EXPECT_EQ(fake::Now(), 2000u);
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_EQ(fake::Children()[0]->process->exit_code, 1u);
}

TEST_F(ClientStandalone, AStartThatCannotBeBoundedOrCarriedStartsNothing) {
  QUOR_STANDALONE* standalone = nullptr;
  const std::string nul("{\0}", 3);
  EXPECT_EQ(
      QuorStandaloneStart(client_, nullptr, nul.data(), nul.size(), 0, 5000, &standalone, &status_),
      QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(
      QuorStandaloneStart(client_, nullptr, kConfig.data(), 0, 0, 5000, &standalone, &status_),
      QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(QuorStandaloneStart(client_, nullptr, kConfig.data(), kConfig.size(), 0x80, 5000,
                                &standalone, &status_),
            QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(Start(&standalone, 0), QUOR_INVALID_ARGUMENT) << "no time to write a frame in";
  EXPECT_EQ(status_.fault, QUOR_FAULT_ZERO_TIMEOUT);
  EXPECT_EQ(standalone, nullptr);
  EXPECT_TRUE(fake::Children().empty());
}

// The worker runs in a kill-on-close job of the handle's from its first instruction: created
// suspended, assigned, then resumed. When the host ends without QuorStandaloneClose, the system
// closes the job's handle and the worker ends with it; a worker that cannot be put in the job is
// not kept.
TEST_F(ClientStandalone, TheWorkerRunsInAKillOnCloseJobThatEndsItWithTheHost) {
  RunsUntilCtrlC();
  QUOR_STANDALONE* standalone = nullptr;
  ASSERT_EQ(Start(&standalone), QUOR_OK);
  ASSERT_EQ(fake::Children().size(), 1u);
  const fake::Child& child = *fake::Children()[0];
  // Created suspended and resumed only after the job assignment. Otherwise the worker could run
  // for a moment outside the job, and a host that ended just then would leave it behind.
  EXPECT_NE(child.launch.creation_flags & os::kCreateSuspended, 0u);
  EXPECT_FALSE(child.suspended);
  // If the worker inherited the job's handle, its own copy would keep the job open after the host
  // has gone, and kill-on-close would not take effect.
  EXPECT_THAT(child.launch.inherited, ::testing::ElementsAre("pipe-read")) << "not the job";
  EXPECT_THAT(child.launch.inheritable_at_launch, ::testing::Not(::testing::Contains("job")));
  ASSERT_EQ(fake::Jobs().size(), 1u);
  EXPECT_TRUE(fake::Jobs()[0]->kill_on_close);
  EXPECT_THAT(fake::Jobs()[0]->members, ::testing::ElementsAre(child.process));
  // What the system does for a host that exits: its handles closed, the job's among them.
  os::CloseHandle(standalone->job);
  // The handle was closed behind the library's back. Clearing the field keeps QuorStandaloneClose
  // from closing the same handle a second time.
  standalone->job = os::kNoHandle;
  EXPECT_TRUE(child.process->exited);
  QuorStandaloneClose(standalone);

  for (const char* call : {"AssignProcessToJobObject", "ResumeThread", "SetInformationJobObject",
                           "CreateJobObjectW"}) {
    SCOPED_TRACE(call);
    fake::Reset();
    RunsUntilCtrlC();
    fake::FailCall(call, 1, 5);
    // A pointer that is neither null nor valid, so the check for null below proves that the failed
    // start wrote the output.
    standalone = reinterpret_cast<QUOR_STANDALONE*>(1);
    EXPECT_EQ(Start(&standalone), QUOR_SYSTEM_ERROR);
    EXPECT_EQ(status_.win32_error, 5u);
    EXPECT_EQ(standalone, nullptr);
    // When a later step fails, the suspended worker already exists and has to be ended; a failure
    // before its creation leaves no child to check.
    for (const auto& started : fake::Children()) EXPECT_TRUE(started->process->exited);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

// A stop with no time starts no helper; the wait polls.
TEST_F(ClientStandalone, AStopWithATimeoutOfZeroRunsNoHelper) {
  RunsUntilCtrlC();
  QUOR_STANDALONE* standalone = nullptr;
  ASSERT_EQ(Start(&standalone), QUOR_OK);
  uint32_t code = 99;
  EXPECT_EQ(QuorStandaloneStop(standalone, 0, &code, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_ZERO_TIMEOUT);
  EXPECT_TRUE(Helpers().empty());
  EXPECT_EQ(QuorStandaloneWait(standalone, 0, &code, &status_), QUOR_TIMEOUT);
  QuorStandaloneClose(standalone);
}

// What another thread's CreateProcessW with inheritance on would take at any moment of a launch:
// never the library's own end of a child's pipe, and the child's end only as the copy made for
// the launch itself.
TEST_F(ClientStandalone, NoEndOfAChildsPipeIsInheritableOutsideItsOwnLaunch) {
  // The stretch from building the attribute list to the launch itself. During these calls the
  // child's end may exist as an inheritable copy; at any other counted call it counts as exposed.
  const std::set<std::string> launch_calls = {"InitializeProcThreadAttributeList", "HeapAlloc",
                                              "UpdateProcThreadAttribute", "CreateProcessW"};
  struct Case {
    const char* name;
    const char* ours;
    const char* childs;
  };
  // The directions are opposite: a standalone worker reads its config from the library, while an
  // identified worker writes its line to it.
  for (const Case& c : {Case{"standalone", "pipe-write", "pipe-read"},
                        Case{"identify", "pipe-read", "pipe-write"}}) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::SetChildBehaviour([](const fake::ChildLaunch&) {
      return fake::ChildScript{fake::Write("QUOR-WORKER/1 core\r\n"), fake::Exit(0)};
    });
    std::vector<std::string> seen;
    fake::SetCallObserver([&](const std::string& call) {
      for (const std::string& kind : fake::InheritableHandleKinds()) {
        if (kind == c.ours || (kind == c.childs && launch_calls.count(call) == 0)) {
          seen.push_back(kind + " at " + call);
        }
      }
    });
    if (std::string(c.name) == "standalone") {
      QUOR_STANDALONE* standalone = nullptr;
      // The result does not matter here: this child exits without reading its input, and the test
      // looks only at which handles were inheritable on the way.
      Start(&standalone);
      QuorStandaloneClose(standalone);
    } else {
      char line[64];
      EXPECT_EQ(QuorIdentify(client_, nullptr, 3000, line, sizeof line, nullptr, &status_),
                QUOR_OK);
    }
    // The observer refers to variables of this loop pass, so it has to be removed before they go
    // out of scope.
    fake::SetCallObserver(nullptr);
    EXPECT_THAT(seen, ::testing::IsEmpty());
    ASSERT_FALSE(fake::Children().empty());
    EXPECT_THAT(fake::Children()[0]->launch.inheritable_at_launch,
                ::testing::ElementsAre(c.childs));
  }
}

TEST(ClientStandaloneSweep, StartAndStop) {
  QUOR_CLIENT* client = nullptr;
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  auto run = [&]() -> QUOR_STATUS {
    RunsUntilCtrlC();
    // Makes the recorded run include a retry, so the sweep also fails the calls of a helper that
    // came too early and of the one after it.
    fake::SetChildConsoleDelay(50);  // one helper finds no console yet
    QUOR_STATUS status{};
    QUOR_STANDALONE* standalone = nullptr;
    if (QuorStandaloneStart(client, nullptr, kConfig.data(), kConfig.size(), 0, 5000, &standalone,
                            &status) == QUOR_OK) {
      QuorStandaloneStop(standalone, 5000, nullptr, &status);
    }
    QuorStandaloneClose(standalone);
    return status;
  };
  auto check = [](const QUOR_STATUS& status, const fake::Fault* fault) {
    if (fault == nullptr) {
      EXPECT_EQ(status.result, QUOR_OK);
      EXPECT_EQ(status.worker_exit_code, 0u);
    } else if (status.result == QUOR_OK) {
      // Only what the result does not rest on may fail unnoticed: a poll of whether the worker
      // already ended (taken as "still runs").
      EXPECT_EQ(fault->call, "WaitForSingleObject") << fault->Describe();
    }
  };
  fake::ReportSwept("client_standalone", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

TEST_F(ClientStandalone, IdentifyGivesTheWorkersLine) {
  struct Case {
    fake::ChildScript script;
    QUOR_RESULT result;
    std::string line;
  };
  // In order: a line ended by CR LF, one written in two pieces and ended by LF alone, an exit with
  // no output, a wrong start, a second line, a line of 214 characters for a buffer of 128, and a
  // worker that stays silent.
  const Case cases[] = {
      {{fake::Write("QUOR-WORKER/1 Xray 25.3.6 (Vardox)\r\n"), fake::Exit(0)},
       QUOR_OK,
       "QUOR-WORKER/1 Xray 25.3.6 (Vardox)"},
      {{fake::Write("QUOR-WORKER/1 "), fake::Pause(50), fake::Write("v\n"), fake::Exit(0)},
       QUOR_OK,
       "QUOR-WORKER/1 v"},
      {{fake::Exit(69)}, QUOR_TUNNEL_FAILED, ""},
      {{fake::Write("hello\r\n"), fake::Exit(0)}, QUOR_PROTOCOL_ERROR, ""},
      {{fake::Write("QUOR-WORKER/1 a\r\nmore\r\n"), fake::Exit(0)}, QUOR_PROTOCOL_ERROR, ""},
      {{fake::Write("QUOR-WORKER/1 " + std::string(200, 'v') + "\r\n"), fake::Exit(0)},
       QUOR_PROTOCOL_ERROR,
       ""},
      {{fake::Pause(fake::kForever)}, QUOR_TIMEOUT, ""},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::ChildScript script = c.script;
    fake::SetChildBehaviour([script](const fake::ChildLaunch&) { return script; });
    // Filled beforehand, so the failing cases show that the library empties the caller's buffer
    // and does not leave old text in it.
    char line[128] = "unchanged";
    uint32_t code = 1234;
    EXPECT_EQ(QuorIdentify(client_, nullptr, 3000, line, sizeof line, &code, &status_), c.result)
        << c.line;
    EXPECT_EQ(std::string(line), c.line);
    ASSERT_EQ(fake::Children().size(), 1u);
    EXPECT_THAT(fake::Children()[0]->launch.inherited, ::testing::ElementsAre("pipe-write"));
    if (c.result == QUOR_TIMEOUT) {
      EXPECT_TRUE(fake::Children()[0]->terminated);
    }
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

// A console worker's headless console host holds a copy of its output pipe: the pipe stays open
// after the worker has exited, for as long as the host lives. Identify ends at the worker's exit
// with what it wrote, the last piece too, not at the pipe's end or the deadline.
TEST_F(ClientStandalone, IdentifyEndsAtTheWorkersExitWhileItsConsoleHostHoldsThePipe) {
  for (uint64_t host_holds : {uint64_t{2000}, fake::kForever}) {
    fake::Reset();
    fake::SetChildBehaviour([host_holds](const fake::ChildLaunch&) {
      return fake::ChildScript{fake::ShareOutput(host_holds), fake::Write("QUOR-WORKER/1 "),
                               fake::Pause(50), fake::Write("core\r\n"), fake::Exit(0)};
    });
    char line[64] = "";
    uint32_t code = 99;
    EXPECT_EQ(QuorIdentify(client_, nullptr, 10000, line, sizeof line, &code, &status_), QUOR_OK);
    EXPECT_STREQ(line, "QUOR-WORKER/1 core");
    EXPECT_EQ(code, 0u);
    // The worker exits at 50 ms and the host holds the pipe until 2000 ms or for good, so
    // returning before 100 means that the end of the pipe was not waited for.
    EXPECT_LT(fake::Now(), 100u) << "waited for the console host";
    ASSERT_EQ(fake::Children().size(), 1u);
    EXPECT_FALSE(fake::Children()[0]->terminated);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

// A worker that writes without end is stopped at what the line can hold, at once and ended, not
// read from until the deadline or past it.
TEST_F(ClientStandalone, IdentifyStopsAWorkerThatFloodsItsOutput) {
  // Gives each read a cost, so that a client that went on reading the flood would move the clock
  // and miss the bound of 100 below.
  fake::SetPipeReadCost(1);
  fake::SetChildBehaviour([](const fake::ChildLaunch&) {
    fake::ChildScript script;
    for (int i = 0; i < 400; ++i) script.push_back(fake::Write(std::string(65536, 'v')));
    return script;
  });
  char line[128];
  EXPECT_EQ(QuorIdentify(client_, nullptr, 500, line, sizeof line, nullptr, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_BAD_OUTPUT);
  EXPECT_LT(fake::Now(), 100u);
  ASSERT_EQ(fake::Children().size(), 1u);
  EXPECT_TRUE(fake::Children()[0]->terminated);
  EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
}

// The caller's own handles given to a child as its streams keep their inherit flag, whichever
// it was.
TEST_F(ClientStandalone, AChildsStreamsKeepTheCallersInheritFlags) {
  os::Handle read_end = os::kNoHandle, write_end = os::kNoHandle;
  ASSERT_TRUE(os::CreateAnonymousPipe(&read_end, &write_end));
  // The two ends get opposite flags. Whether the library forced the flags on or off for the
  // launch, one of the checks below would catch a flag it did not put back.
  ASSERT_TRUE(os::SetHandleInheritable(read_end, false));
  ASSERT_TRUE(os::SetHandleInheritable(write_end, true));
  WorkerStreams streams;
  streams.input = read_end;
  streams.output = write_end;
  os::Handle process = os::kNoHandle;
  ASSERT_EQ(
      StartWorkerChild(nullptr, "--worker-v1", streams, os::kCreateNoWindow, &process, &status_),
      QUOR_OK);
  EXPECT_THAT(fake::Children()[0]->launch.inherited,
              ::testing::UnorderedElementsAre("pipe-read", "pipe-write"));
  EXPECT_FALSE(fake::HandleInheritable(read_end));
  EXPECT_TRUE(fake::HandleInheritable(write_end));
  // The pipe ends stay the caller's after the launch and the process handle was given to it, so
  // the test closes all three before the leak check.
  os::CloseHandle(process);
  os::CloseHandle(read_end);
  os::CloseHandle(write_end);
}

TEST(ClientIdentifySweep, Identify) {
  QUOR_CLIENT* client = nullptr;
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  auto run = [&]() -> QUOR_STATUS {
    fake::SetChildBehaviour([](const fake::ChildLaunch&) {
      return fake::ChildScript{fake::Write("QUOR-WORKER/1 core\r\n"), fake::Exit(0)};
    });
    QUOR_STATUS status{};
    char line[64];
    QuorIdentify(client, nullptr, 3000, line, sizeof line, nullptr, &status);
    return status;
  };
  auto check = [](const QUOR_STATUS& status, const fake::Fault* fault) {
    if (fault == nullptr) {
      // Only the recorded run has a fixed result. The runs with a fault are judged by the sweep's
      // own checks: nothing left behind and no hang.
      EXPECT_EQ(status.result, QUOR_OK);
    }
  };
  fake::ReportSwept("client_identify", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

TEST_F(ClientStandalone, TheInstallationIsWhereTheRegistrySaysOrTheProductFolder) {
  QUOR_INSTALLATION where{};
  ASSERT_EQ(QuorLocateInstallation(client_, &where, &status_), QUOR_OK);
  EXPECT_EQ(Narrow(where.install_folder), "C:\\Program Files\\QUOR");
  EXPECT_EQ(Narrow(where.client_path), "C:\\Program Files\\QUOR\\quor.exe");
  EXPECT_EQ(Narrow(where.resources_folder), "C:\\Program Files\\QUOR\\app\\resources\\bin");
  EXPECT_EQ(where.worker_path, std::u16string(kWorker));
  EXPECT_FALSE(where.install_folder_from_registry);

  fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", u"D:\\Apps\\Quor");
  ASSERT_EQ(QuorLocateInstallation(client_, &where, &status_), QUOR_OK);
  EXPECT_EQ(Narrow(where.client_path), "D:\\Apps\\Quor\\quor.exe");
  // The registry value moves the install folder and the client's path, but not the product folder.
  // The same client sees the new value, so the lookup reads the registry on each call.
  EXPECT_EQ(Narrow(where.product_folder), "C:\\Program Files\\QUOR");
  EXPECT_TRUE(where.install_folder_from_registry);

  // Read as the worker reads it: trailing backslashes go, the folder rule applies.
  fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", u"D:\\Apps\\Quor\\\\");
  ASSERT_EQ(QuorLocateInstallation(client_, &where, &status_), QUOR_OK);
  EXPECT_EQ(Narrow(where.client_path), "D:\\Apps\\Quor\\quor.exe");
  // Refused are a bare drive root, a path with "..", one with forward slashes and a network share.
  for (const char16_t* refused : {u"D:\\", u"D:\\a\\..\\b", u"D:/Quor", u"\\\\server\\share"}) {
    fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", refused);
    EXPECT_EQ(QuorLocateInstallation(client_, &where, &status_), QUOR_INSTALLATION_INVALID)
        << Narrow(refused);
    // The call before had filled in a client path, so an empty one shows that a refusal clears it.
    // The worker's path does not depend on the value and stays filled in.
    EXPECT_EQ(where.client_path[0], 0);
    EXPECT_EQ(where.worker_path, std::u16string(kWorker));
  }

  // A number where a string is expected. 1630 is ERROR_UNSUPPORTED_TYPE, the error RegGetValueW
  // gives for a value of the wrong type; it is reported as a system error, not as an invalid
  // folder.
  fake::SetRegistryDword(u"SOFTWARE\\QUOR", u"InstallDir", 1);
  EXPECT_EQ(QuorLocateInstallation(client_, &where, &status_), QUOR_SYSTEM_ERROR);
  EXPECT_EQ(status_.win32_error, 1630u);
}

}  // namespace
}  // namespace quor::client
