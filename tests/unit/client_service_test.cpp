// The client library's tunnel and firewall requests through the service, over the fake: the
// service started on demand, busy and missing instances retried until the deadline, the pipe's
// server checked before anything is written, and the answers judged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <algorithm>
#include <cstring>

#include "client/pipe_transfer.h"
#include "client/service_link.h"
#include "client/testing.h"
#include "os/clock.h"
#include "os/object_wait.h"
#include "os/pipe_server.h"
#include "os/thread.h"
#include "quorclient.h"
#include "support/fake_child_process.h"
#include "support/fake_client_os.h"
#include "support/fake_identity.h"
#include "support/fake_pipe_server.h"
#include "support/fake_registry.h"
#include "support/fake_service_config.h"
#include "support/fake_test.h"
#include "support/fault_sweep.h"

namespace quor::client {
namespace {

// Request tests reach the service through this name and the pid below. ServeService installs both
// in the fake, so a test that serves the pipe from another pid is describing a stranger on the
// right name.
constexpr char16_t kPipe[] = u"\\\\.\\pipe\\quor-tunnel";
constexpr uint32_t kServicePid = 7000;
const std::string kConfig = "{\"inbounds\":[{\"protocol\":\"tun\"}]}";

// Appends the highest byte first, the order the request header uses. The 33 bytes of kConfig give
// 00 00 00 21.
std::string Be32(uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

// Builds the exact bytes the peer must see. All three lengths precede all three bodies, so the
// size of a geo file is fixed before its content is read. For kConfig alone this gives 14 + 12 +
// 33 = 59 bytes; absent geo data still takes its four zero bytes of length.
std::string RequestBytes(const std::string& config, const std::string& geoip = "",
                         const std::string& geosite = "") {
  return "QUOR-WORKER/1\n" + Be32(static_cast<uint32_t>(config.size())) +
         Be32(static_cast<uint32_t>(geoip.size())) + Be32(static_cast<uint32_t>(geosite.size())) +
         config + geoip + geosite;
}

// The service pipe serves one (more) connection from `server_pid`'s process.
fake::PipePeer ServeAgain(uint32_t server_pid = kServicePid) {
  fake::FakePipe pipe = fake::MakePipe();
  fake::PipeIdentity identity;
  identity.server_end = false;
  identity.server_process_id = server_pid;
  fake::SetPipeIdentity(pipe.handle, identity);
  fake::ServedPipe& served = fake::ServePipe(kPipe);
  served.pipe = pipe.handle;
  served.taken = false;
  return pipe.peer;
}

// The service runs and serves the pipe from its own process (or from `server_pid`).
fake::PipePeer ServeService(uint32_t server_pid = kServicePid, uint64_t at_ms = 0,
                            uint32_t error_before = 231) {
  fake::AddService(u"QuorTunnel", true, kServicePid);
  fake::PipePeer peer = ServeAgain(server_pid);
  fake::ServedPipe& served = fake::ServePipe(kPipe);
  served.served_at = at_ms;
  served.error_before = error_before;
  return peer;
}

class ClientService : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ASSERT_EQ(QuorClientCreate(nullptr, &client_), QUOR_OK);
  }
  void TearDown() override {
    os::CloseHandle(fake::UnclaimedPipe(kPipe));
    QuorClientDestroy(client_);  // NULL is ignored
    FakeOsTest::TearDown();
  }
  // A fresh fake world under the same client: its service-manager handles name nothing there.
  void ResetWorld() {
    ForgetServiceLink(client_);
    fake::Reset();
  }
  QUOR_TUNNEL_REQUEST Request(const std::string& config = kConfig) {
    QUOR_TUNNEL_REQUEST request{};
    config_ = config;
    request.config = config_.data();
    request.config_length = config_.size();
    return request;
  }
  QUOR_CLIENT* client_ = nullptr;
  std::string config_;
  QUOR_STATUS status_{};
};

TEST_F(ClientService, TunnelRunsAndEndsByAByte) {
  fake::PipePeer peer = ServeService();
  peer.SendAt(300, "R");
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(status_.status_byte, 'R');
  EXPECT_EQ(status_.peer_process_id, kServicePid);
  EXPECT_EQ(peer.Received(), RequestBytes(kConfig));
  // A wait that runs out does not end the tunnel: the same handle still takes the end byte
  // afterwards.
  EXPECT_EQ(QuorTunnelWait(tunnel, 1000, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_OK);
  // Ending by byte adds a single "x" behind the request on the same connection. Received() holds
  // everything written so far, hence the sum.
  EXPECT_EQ(peer.Received(), RequestBytes(kConfig) + "x");
  // A tunnel reached through the service has no worker process of the caller's own to ask, so the
  // exit code is refused as a bad argument.
  EXPECT_EQ(QuorTunnelWorkerExitCode(tunnel, 0, nullptr, &status_), QUOR_INVALID_ARGUMENT);
  QuorTunnelClose(tunnel);
  EXPECT_TRUE(peer.LogicEndClosed());
}

TEST_F(ClientService, WaitSeesTheWorkerCloseThePipe) {
  fake::PipePeer peer = ServeService();
  peer.Send("R");
  peer.CloseAt(2500);
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_OK);
  EXPECT_GE(fake::Now(), 2500u);
  // The few milliseconds of slack allow for how the wait is done, but not for a coarse polling
  // interval. The close at 2500 has to end an infinite wait almost at once.
  EXPECT_LE(fake::Now(), 2500u + 10);
  QuorTunnelClose(tunnel);
}

TEST_F(ClientService, AByteAfterRIsAProtocolErrorAndTheLoggerHearsOfFailures) {
  std::vector<std::pair<QUOR_LOG_LEVEL, std::string>> lines;
  QUOR_CLIENT_SETTINGS settings{};
  settings.size = sizeof settings;
  settings.logger = [](void* context, QUOR_LOG_LEVEL level, const char* message) {
    static_cast<decltype(lines)*>(context)->emplace_back(level, message);
  };
  settings.logger_context = &lines;
  QUOR_CLIENT* logged = nullptr;
  ASSERT_EQ(QuorClientCreate(&settings, &logged), QUOR_OK);
  fake::PipePeer peer = ServeService();
  peer.Send("R");
  peer.SendAt(700, "?");
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(logged, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_TRAILING_BYTES);
  QuorTunnelClose(tunnel);
  const char* tokens[] = {"advfirewall", "show rule"};
  QUOR_FIREWALL_REPLY reply{};
  QuorFirewallRequest(logged, tokens, 2, 0, 1000, &reply, nullptr);
  QuorClientDestroy(logged);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].first, QUOR_LOG_INFO);
  EXPECT_EQ(lines[1].first, QUOR_LOG_ERROR);
  EXPECT_EQ(lines[1].second,
            "tunnel wait: the other end broke the protocol or is not who it must be");
  EXPECT_EQ(lines[2].first, QUOR_LOG_ERROR);
  EXPECT_EQ(lines[2].second, "firewall request: the request was refused before it was sent");
  for (const auto& line : lines) EXPECT_EQ(line.second.find("inbounds"), std::string::npos);
}

// Settings of another size than this header's are refused: fields of a newer header would be
// dropped unseen.
TEST(ClientCreate, SettingsMustHaveThisHeadersSize) {
  const std::pair<uint32_t, QUOR_RESULT> cases[] = {
      {0, QUOR_INVALID_ARGUMENT},
      {sizeof(QUOR_CLIENT_SETTINGS) - 1, QUOR_INVALID_ARGUMENT},
      {sizeof(QUOR_CLIENT_SETTINGS), QUOR_OK},
      {sizeof(QUOR_CLIENT_SETTINGS) + 8, QUOR_INVALID_ARGUMENT}};
  for (auto [size, result] : cases) {
    QUOR_CLIENT_SETTINGS settings{};
    settings.size = size;
    QUOR_CLIENT* client = reinterpret_cast<QUOR_CLIENT*>(1);
    EXPECT_EQ(QuorClientCreate(&settings, &client), result) << size;
    EXPECT_EQ(client == nullptr, result != QUOR_OK) << size;
    QuorClientDestroy(client);
  }
  EXPECT_EQ(QuorClientCreate(nullptr, nullptr), QUOR_INVALID_ARGUMENT);

  // The call has no status: the settings' logger hears why, when the settings reach it.
  std::vector<std::string> lines;
  QUOR_CLIENT_SETTINGS settings{};
  settings.logger = [](void* context, QUOR_LOG_LEVEL, const char* message) {
    static_cast<std::vector<std::string>*>(context)->push_back(message);
  };
  settings.logger_context = &lines;
  settings.size = sizeof settings + 8;
  QUOR_CLIENT* client = nullptr;
  EXPECT_EQ(QuorClientCreate(&settings, &client), QUOR_INVALID_ARGUMENT);
  settings.size = sizeof settings;
  EXPECT_EQ(QuorClientCreate(&settings, nullptr), QUOR_INVALID_ARGUMENT);
  EXPECT_THAT(lines, ::testing::ElementsAre(
                         "client create: settings size " + std::to_string(sizeof settings + 8) +
                             ", this library knows " + std::to_string(sizeof settings) +
                             ": the request was refused before it was sent",
                         "client create: no place for the client: the request was refused "
                         "before it was sent"));
}

TEST_F(ClientService, EveryStatusByteIsReportedAndEndsTheExchange) {
  const std::pair<char, QUOR_RESULT> cases[] = {
      {'C', QUOR_CONFIG_REFUSED},  {'E', QUOR_TUNNEL_FAILED},  {'W', QUOR_FILTERING_CONFLICT},
      {'A', QUOR_ADAPTER_FAILURE}, {'L', QUOR_WINTUN_MISSING}, {'B', QUOR_BUSY},
      {'D', QUOR_DENIED},          {'?', QUOR_PROTOCOL_ERROR}};
  for (auto [byte, result] : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    peer.Send(std::string(1, byte));
    peer.Close();
    QUOR_TUNNEL_REQUEST request = Request();
    QUOR_TUNNEL* tunnel = reinterpret_cast<QUOR_TUNNEL*>(1);
    EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_), result) << byte;
    EXPECT_EQ(status_.status_byte, static_cast<uint8_t>(byte));
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty()) << byte;
  }
}

TEST_F(ClientService, BytesAfterAOneByteAnswerAreAProtocolError) {
  fake::PipePeer peer = ServeService();
  // A single 'B' would be reported as QUOR_BUSY. The second byte means the peer does not keep to
  // the protocol, so the first one is not believed either.
  peer.Send("BB");
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_TRAILING_BYTES);
}

TEST_F(ClientService, AStatusByteThatNeverComesTimesOut) {
  // The returned peer is dropped, yet this does not close the pipe: the result is a time-out and
  // not a closed connection.
  ServeService();
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 60000, &tunnel, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(fake::Now(), 60000u);
}

// The request's writes are bounded by the caller's deadline too: a service that takes the
// connection but does not read it (busy with another client, or hung) cannot hold the caller.
// The stall may come in the configuration itself or in the geo data after it.
TEST_F(ClientService, ARequestNobodyReadsTimesOutAtTheDeadline) {
  const std::string large_config = "{" + std::string(200000, ' ') + "}";
  for (uint64_t reads_again_at : {uint64_t{20000}, fake::kForever}) {
    for (bool in_config : {false, true}) {
      ResetWorld();
      fake::PipePeer peer = ServeService();
      peer.StopsReadingAfter(65536, reads_again_at);
      peer.SendAt(20100, "R");
      const std::string geoip(200000, 'g');
      QUOR_TUNNEL_REQUEST request = Request(in_config ? large_config : kConfig);
      if (!in_config) {
        request.geoip_data = geoip.data();
        request.geoip_length = geoip.size();
      }
      QUOR_TUNNEL* tunnel = nullptr;
      EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_), QUOR_TIMEOUT);
      EXPECT_EQ(fake::Now(), 5000u);
      EXPECT_LT(peer.Received().size(), in_config ? large_config.size() : 65536 + geoip.size());
      EXPECT_EQ(tunnel, nullptr);
      EXPECT_TRUE(peer.LogicEndClosed());
      EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
    }
  }
}

TEST_F(ClientService, APipeClosedWithoutAnAnswerIsReportedSo) {
  fake::PipePeer peer = ServeService();
  // By 100 the request has been taken, so the close falls in the wait for the status byte. The
  // caller must be able to tell this from a time-out, which would take until 5000.
  peer.CloseAt(100);
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_CONNECTION_CLOSED);
}

TEST_F(ClientService, BusyInstancesAreRetriedUntilTheDeadline) {
  ServeService(kServicePid, fake::kForever);
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, 0, 30000, &tunnel, &status_), QUOR_TIMEOUT);
  // The result says that time ran out, and the status keeps the error of the last attempt, so a
  // caller can see that the pipe was busy and not missing.
  EXPECT_EQ(status_.win32_error, 231u);
  EXPECT_EQ(fake::Now(), 30000u);
  EXPECT_EQ(tunnel, nullptr);
}

// WaitNamedPipeW may return at once, or report an instance another client then takes; a
// missing pipe is the service replacing its instance. Each is retried, and time passes: a wait
// that fails at every call (as it does at once, with 2, when the instance has just gone) is
// followed by a pause, not by the next open at once.
TEST_F(ClientService, EarlyWaitsStolenInstancesAndMissingPipesAreRetried) {
  struct Case {
    uint32_t error_before;
    int early_waits, stolen;
    bool waits_fail = false;
  };
  for (Case c : {Case{231, 50, 0}, Case{231, 0, 3}, Case{2, 0, 0}, Case{231, 0, 0, true}}) {
    ResetWorld();
    fake::PipePeer peer = ServeService(kServicePid, 1200, c.error_before);
    fake::ServePipe(kPipe).early_waits = c.early_waits;
    fake::ServePipe(kPipe).stolen_opens = c.stolen;
    if (c.waits_fail) fake::FailAllCalls("WaitNamedPipeW", os::kErrorFileNotFound);
    QUOR_TUNNEL* tunnel = nullptr;
    ASSERT_EQ(QuorServiceConnect(client_, 0, 30000, &tunnel, &status_), QUOR_OK)
        << c.error_before << " " << c.early_waits << " " << c.stolen;
    EXPECT_GE(fake::Now(), 1200u);
    EXPECT_LT(fake::Now(), 1300u);
    QuorTunnelClose(tunnel);
  }
}

TEST_F(ClientService, ASquattedPipeGetsNothingOfTheRequest) {
  fake::PipePeer peer = ServeService(/*server_pid=*/666);
  // The 'R' is already waiting, so a client that skipped the pid check would report a running
  // tunnel. The refusal can come only from comparing 666 with 7000.
  peer.Send("R");
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_UNTRUSTED_PEER);
  EXPECT_EQ(status_.peer_process_id, 666u);
  EXPECT_EQ(status_.expected_process_id, kServicePid);
  EXPECT_EQ(peer.Received(), "");
  EXPECT_TRUE(peer.LogicEndClosed());
}

// The service manager is asked again after every open: the service must still run as the
// process it was before the open, and that process must serve the pipe. A process that got the
// id of a service that stopped meanwhile passes the pid comparison alone.
TEST_F(ClientService, APipeServedUnderTheIdOfAServiceThatStoppedOrRestartedGetsNothing) {
  struct Case {
    const char* name;
    uint32_t server_pid;
    uint32_t state_after, pid_after;
  };
  const Case cases[] = {
      {"stopped, its old id serves the pipe", kServicePid, 1, 0},
      {"stop pending, its old id serves the pipe", kServicePid, 3, kServicePid},
      {"restarted, its old id serves the pipe", kServicePid, 4, 7001},
      {"restarted, its new process serves the pipe", 7001, 4, 7001},
  };
  for (const Case& c : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService(c.server_pid, /*at_ms=*/300);
    peer.Send("R");
    fake::At(100, [c] {
      fake::FindService(u"QuorTunnel")->state = c.state_after;
      fake::FindService(u"QuorTunnel")->pid = c.pid_after;
    });
    QUOR_TUNNEL_REQUEST request = Request();
    QUOR_TUNNEL* tunnel = nullptr;
    EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
              QUOR_PROTOCOL_ERROR)
        << c.name;
    EXPECT_EQ(status_.fault, QUOR_FAULT_UNTRUSTED_PEER) << c.name;
    EXPECT_EQ(status_.peer_process_id, c.server_pid) << c.name;
    EXPECT_EQ(peer.Received(), "") << c.name;
    EXPECT_TRUE(peer.LogicEndClosed()) << c.name;
    EXPECT_EQ(tunnel, nullptr);
  }
}

TEST_F(ClientService, ATestPipeMayBeServedByAnyone) {
  const char16_t name[] = u"\\\\.\\pipe\\quor-tunnel-test";
  fake::FakePipe pipe = fake::MakePipe();
  fake::SetPipeIdentity(pipe.handle, fake::PipeIdentity{false, 0, 666, 1});
  fake::ServePipe(name).pipe = pipe.handle;
  // Replaces the pipe name and turns off the check of its server for this client. No service is
  // installed in this test, so a connection that still asked the service manager would fail.
  ASSERT_TRUE(UseUncheckedServicePipe(client_, name));
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
  QuorTunnelClose(tunnel);
}

TEST_F(ClientService, TheServiceIsStartedOnRequest) {
  fake::PipePeer peer = ServeService();
  fake::ServiceEntry* service = fake::FindService(u"QuorTunnel");
  // ServeService installs a running service; this turns it into a stopped one without a process,
  // while the pipe remains ready to be opened.
  service->state = 1;
  service->pid = 0;
  service->start_takes_ms = 700;
  QUOR_TUNNEL* tunnel = nullptr;
  // Without the start flag a stopped service is reported and left alone. The failure must not use
  // up the pipe, since the same client connects to it next.
  EXPECT_EQ(QuorServiceConnect(client_, 0, 5000, &tunnel, &status_), QUOR_SERVICE_NOT_RUNNING);
  EXPECT_EQ(service->start_calls, 0);
  ASSERT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_OK);
  EXPECT_EQ(service->start_calls, 1);
  EXPECT_GE(fake::Now(), 700u);
  QuorTunnelClose(tunnel);
}

// A failure of the service manager that may pass (Wine's error 6 for overlapping queries of
// one process's threads, a busy or briefly unreachable RPC server, a locked database) is tried
// again after a pause, the handles opened afresh; any other fails the call at once.
TEST_F(ClientService, TransientServiceManagerErrorsAreRetried) {
  struct Case {
    const char* call;
    int nth;
    uint32_t error;
    QUOR_RESULT result;
  };
  const Case cases[] = {
      {"QueryServiceStatusEx", 1, 6, QUOR_OK},
      {"QueryServiceStatusEx", 2, 1723, QUOR_OK},  // the query after the open
      {"OpenSCManagerW", 1, 1722, QUOR_OK},
      {"OpenServiceW", 1, 1726, QUOR_OK},
      {"StartServiceW", 1, 1055, QUOR_OK},
      {"QueryServiceStatusEx", 1, 5, QUOR_SYSTEM_ERROR},
      {"StartServiceW", 1, 1058, QUOR_SERVICE_NOT_STARTABLE},
      {"OpenServiceW", 1, 5, QUOR_SERVICE_NOT_INSTALLED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.error));
    ResetWorld();
    fake::PipePeer peer = ServeService();
    fake::FindService(u"QuorTunnel")->state = 1;
    fake::FindService(u"QuorTunnel")->start_pid = kServicePid;
    fake::FailCall(c.call, c.nth, c.error);
    QUOR_TUNNEL* tunnel = nullptr;
    EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
              c.result);
    if (c.result == QUOR_OK) {
      EXPECT_GE(fake::Now(), kTransientFirstPauseMs) << "a pause before the next try";
      // Once, afresh after the failure, and for the start's own handles.
      EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 3);
    } else {
      EXPECT_EQ(status_.win32_error, c.error);
      EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
    }
    QuorTunnelClose(tunnel);
  }
}

// A failure that does not pass ends the call at its deadline, or after kTransientRetryMs, with
// a pause that grows: no spin, and no connection opened.
TEST_F(ClientService, ATransientErrorThatStaysEndsTheCallInTime) {
  for (uint32_t timeout : {2000u, 60000u, QUOR_INFINITE}) {
    ResetWorld();
    ServeService();
    fake::FailAllCalls("QueryServiceStatusEx", 6);
    QUOR_TUNNEL* tunnel = nullptr;
    EXPECT_EQ(QuorServiceConnect(client_, 0, timeout, &tunnel, &status_), QUOR_SYSTEM_ERROR);
    EXPECT_EQ(status_.win32_error, 6u);
    EXPECT_EQ(fake::Now(), std::min<uint64_t>(timeout, kTransientRetryMs)) << timeout;
    EXPECT_LT(fake::CallCount("QueryServiceStatusEx"), 40) << timeout;
    EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  }
  // The query after the open retries only briefly: the open connection stays silent meanwhile,
  // and the service would take it for a tunnel request after 2000 ms. Closed unused, it is none.
  ResetWorld();
  fake::PipePeer peer = ServeService();
  QUOR_SERVICE_INFO info{};
  ASSERT_EQ(QuorQueryService(client_, &info, &status_), QUOR_OK);  // the handles are open
  fake::FailCall("QueryServiceStatusEx", 2, 6);
  fake::FailAllCalls("OpenSCManagerW", 1723);
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, 0, 60000, &tunnel, &status_), QUOR_SYSTEM_ERROR);
  EXPECT_EQ(fake::Now(), kOpenConnectionRetryMs);
  EXPECT_TRUE(peer.LogicEndClosed());
  EXPECT_EQ(peer.Received(), "");
}

// One service-manager and one service handle serve every call of a client: a connect costs one
// status query before the pipe's open and one after it, and nothing is closed until the client
// is destroyed. A start takes handles of its own, with the start right, for that call only:
// StartServiceW may take as long as the service's start, and no other thread waits behind it.
TEST_F(ClientService, OneManagerHandlePerClientAndTwoQueriesPerConnect) {
  for (int i = 0; i < 3; ++i) {
    fake::PipePeer peer = i == 0 ? ServeService() : ServeAgain();
    QUOR_TUNNEL* tunnel = nullptr;
    ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
    QuorTunnelClose(tunnel);
    EXPECT_EQ(fake::CallCount("QueryServiceStatusEx"), 2 * (i + 1));
    EXPECT_EQ(fake::CallCount("OpenServiceW"), i + 1);
    // A service handle kept between calls would hold a deleted registration (an upgrade's).
    EXPECT_EQ(fake::OpenScHandleCount(), 1) << "between calls only the manager's handle stays";
  }
  fake::PipePeer peer = ServeAgain();
  fake::FindService(u"QuorTunnel")->state = 1;  // stopped: started again
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 1000, &tunnel, &status_),
            QUOR_OK);
  QuorTunnelClose(tunnel);
  QUOR_SERVICE_INFO info{};
  EXPECT_EQ(QuorQueryService(client_, &info, &status_), QUOR_OK);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 2);
  EXPECT_EQ(fake::OpenScHandleCount(), 1) << "the start's own handles were closed";
  QuorClientDestroy(client_);
  client_ = nullptr;
  EXPECT_EQ(fake::OpenScHandleCount(), 0);
}

// Threads of one client share its handles: each call goes on while another pauses between the
// tries of a transient failure, and the handles are opened afresh only for that failure.
TEST_F(ClientService, ThreadsOfOneClientShareItsServiceHandles) {
  fake::AddService(u"QuorTunnel", true, kServicePid);
  fake::FailCall("QueryServiceStatusEx", 1, 6);
  struct Shared {
    QUOR_CLIENT* client;
    QUOR_RESULT results[4];
    uint64_t done_at[4];
  } shared{client_, {}, {}};
  struct Slot {
    Shared* shared;
    int index;
  } slots[4] = {{&shared, 0}, {&shared, 1}, {&shared, 2}, {&shared, 3}};
  os::Handle threads[4];
  for (int i = 0; i < 4; ++i) {
    threads[i] = os::StartThread(
        [](void* parameter) -> uint32_t {
          auto* slot = static_cast<Slot*>(parameter);
          QUOR_SERVICE_INFO info{};
          slot->shared->results[slot->index] =
              QuorQueryService(slot->shared->client, &info, nullptr);
          slot->shared->done_at[slot->index] = fake::Now();
          return 0;
        },
        &slots[i]);
  }
  for (os::Handle thread : threads) {
    EXPECT_EQ(os::WaitForObject(thread, os::kInfinite), os::kWaitObject0);
    os::CloseHandle(thread);
  }
  for (int i = 0; i < 4; ++i) EXPECT_EQ(shared.results[i], QUOR_OK) << i;
  EXPECT_EQ(fake::CallCount("QueryServiceStatusEx"), 5);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 2);
  EXPECT_EQ(fake::OpenScHandleCount(), 1);
  EXPECT_EQ(*std::max_element(shared.done_at, shared.done_at + 4), kTransientFirstPauseMs);
}

// QuorStartService asks the service manager for the start right, then waits for RUNNING.
TEST_F(ClientService, StartingTheServiceReportsItRunning) {
  fake::ServiceEntry& service = fake::AddService(u"QuorTunnel", false);
  service.start_takes_ms = 700;
  // The pid exists only once the start has finished, so finding 7100 in info shows that the
  // details were read after the wait and not before it.
  service.start_pid = 7100;
  QUOR_SERVICE_INFO info{};
  ASSERT_EQ(QuorStartService(client_, 5000, &info, &status_), QUOR_OK) << status_.win32_error;
  EXPECT_EQ(service.start_calls, 1);
  EXPECT_EQ(info.state, static_cast<uint32_t>(QUOR_SERVICE_RUNNING));
  EXPECT_EQ(info.process_id, 7100u);
  EXPECT_GE(fake::Now(), 700u);
}

TEST_F(ClientService, ServiceFailuresHaveTheirOwnResults) {
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_SERVICE_NOT_INSTALLED);
  EXPECT_EQ(status_.win32_error, 1060u);

  // Installing the same name again gives each step a fresh entry, so the start error of one step
  // does not leak into the next.
  fake::ServiceEntry& refusing = fake::AddService(u"QuorTunnel", false);
  refusing.start_error = 1058;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_SERVICE_NOT_STARTABLE);
  EXPECT_EQ(status_.win32_error, 1058u);

  fake::ServiceEntry& failing = fake::AddService(u"QuorTunnel", false);
  // Here the start request itself succeeds, but the service falls back to stopped. The client must
  // notice that while it waits for RUNNING and not sit out the 5000 ms.
  failing.start_ends_stopped = true;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_SERVICE_NOT_STARTABLE);

  fake::ServiceEntry& slow = fake::AddService(u"QuorTunnel", false);
  slow.start_takes_ms = fake::kForever;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_TIMEOUT);
  EXPECT_EQ(tunnel, nullptr);

  QUOR_SERVICE_INFO info{};
  // Giving up the wait does not undo the start: the service is still starting, and a later query
  // says so.
  EXPECT_EQ(QuorQueryService(client_, &info, &status_), QUOR_OK);
  EXPECT_EQ(info.state, QUOR_SERVICE_START_PENDING);
}

TEST_F(ClientService, GeoFilesAreStreamedInPiecesAndMemoryIsSentAsItIs) {
  fake::PipePeer peer = ServeService();
  peer.Send("R");
  std::string geoip(2 * kChunkSize + 200000, '\0');
  for (std::size_t i = 0; i < geoip.size(); ++i) geoip[i] = static_cast<char>(i * 7);
  fake::AddReadableFile(u"C:\\geo\\geoip.dat", geoip);
  const std::string geosite = "sites";
  QUOR_TUNNEL_REQUEST request = Request();
  request.geoip_path = u"C:\\geo\\geoip.dat";
  request.geosite_data = geosite.data();
  request.geosite_length = geosite.size();
  peer.LimitWritesTo(40000);  // short writes: the rest must follow
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(peer.Received(), RequestBytes(kConfig, geoip, geosite));
  for (uint32_t size : peer.WriteSizes()) EXPECT_LE(size, kWritePiece);
  QuorTunnelClose(tunnel);
}

// A geo file that changes size while it is streamed is reported, never sent short or long: the
// header announced the size it had when it was opened.
TEST_F(ClientService, AGeoFileThatChangesSizeWhileItIsSentIsAFileError) {
  const std::pair<std::size_t, uint32_t> cases[] = {{kChunkSize + 34464, 38},
                                                    {4 * kChunkSize + 37856, 234}};
  for (auto [new_size, error] : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    auto content =
        fake::AddReadableFile(u"C:\\geo\\geoip.dat", std::string(3 * kChunkSize + 3392, 'g'));
    // The first piece waits for the peer, and meanwhile the file changes.
    peer.StopsReadingAfter(1000, 100);
    fake::At(50, [content, new_size = new_size] { content->resize(new_size, 'h'); });
    QUOR_TUNNEL_REQUEST request = Request();
    request.geoip_path = u"C:\\geo\\geoip.dat";
    QUOR_TUNNEL* tunnel = nullptr;
    ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
    EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 5000, &status_), QUOR_FILE_ERROR) << new_size;
    EXPECT_EQ(status_.win32_error, error) << new_size;
    QuorTunnelClose(tunnel);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty()) << new_size;
  }
}

// Bad input gets its answer before anything is sent, and before anything is opened: the
// service takes a connection that closes unused for a tunnel request, which would replace the
// caller's own running tunnel.
TEST_F(ClientService, BadRequestsAreRefusedBeforeAnythingIsSentOrOpened) {
  struct Case {
    const char* name;
    std::function<void(QUOR_TUNNEL_REQUEST*)> spoil;
    QUOR_RESULT result;
    QUOR_FAULT fault;
    uint32_t error;
  };
  static const std::string nul("{\0}", 3);
  const Case cases[] = {
      {"no configuration", [](QUOR_TUNNEL_REQUEST* r) { r->config = nullptr; },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_NULL_ARGUMENT, 0},
      {"empty", [](QUOR_TUNNEL_REQUEST* r) { r->config_length = 0; }, QUOR_INVALID_ARGUMENT,
       QUOR_FAULT_CONFIG_LENGTH, 0},
      {"over 64 MiB", [](QUOR_TUNNEL_REQUEST* r) { r->config_length = 67108865; },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_CONFIG_LENGTH, 0},
      {"a NUL",
       [](QUOR_TUNNEL_REQUEST* r) {
         r->config = nul.data();
         r->config_length = nul.size();
       },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_CONFIG_NUL, 0},
      {"geo over 512 MiB",
       [](QUOR_TUNNEL_REQUEST* r) {
         r->geosite_data = "x";
         r->geosite_length = 536870913;
       },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_GEO_LENGTH, 0},
      {"geo NULL with a length", [](QUOR_TUNNEL_REQUEST* r) { r->geoip_length = 5; },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_NULL_ARGUMENT, 0},
      {"a geo path and geo data",
       [](QUOR_TUNNEL_REQUEST* r) {
         r->geosite_path = u"C:\\geo\\geosite.dat";
         r->geosite_data = "sites";
         r->geosite_length = 5;
       },
       QUOR_INVALID_ARGUMENT, QUOR_FAULT_GEO_SOURCE, 0},
      {"unreadable file", [](QUOR_TUNNEL_REQUEST* r) { r->geoip_path = u"C:\\missing.dat"; },
       QUOR_FILE_ERROR, QUOR_FAULT_NONE, 2},
  };
  for (const Case& c : cases) {
    for (bool whole_call : {true, false}) {
      ResetWorld();
      fake::PipePeer peer = ServeService();
      fake::AddReadableFile(u"C:\\geo\\geosite.dat", "sites");
      QUOR_TUNNEL_REQUEST request = Request();
      c.spoil(&request);
      QUOR_TUNNEL* tunnel = nullptr;
      if (whole_call) {
        EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 1000, &tunnel, &status_), c.result)
            << c.name;
        EXPECT_EQ(fake::ServePipe(kPipe).opens, 0) << c.name;
        EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0) << c.name;
        os::CloseHandle(fake::UnclaimedPipe(kPipe));
      } else {
        ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
        EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 1000, &status_), c.result) << c.name;
        // Nothing went out, so the connection may still carry a good request.
        QUOR_TUNNEL_REQUEST good = Request();
        EXPECT_EQ(QuorTunnelSendRequest(tunnel, &good, 1000, nullptr), QUOR_OK) << c.name;
        EXPECT_EQ(peer.Received(), RequestBytes(kConfig)) << c.name;
      }
      EXPECT_EQ(status_.fault, c.fault) << c.name;
      EXPECT_EQ(status_.win32_error, c.error) << c.name;
      QuorTunnelClose(tunnel);
      EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty()) << c.name;
    }
  }
  ResetWorld();
  ServeService();
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0x4, 1000, &tunnel, &status_),
            QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_BAD_FLAGS);
  EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  EXPECT_EQ(QuorTunnelViaService(client_, nullptr, 0, 1000, nullptr, &status_),
            QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_NULL_ARGUMENT);
}

// A timeout of 0 leaves no time to do anything in: every call that would open, start or send
// something refuses it first (nothing opened, started or written), and the waits take it as a
// poll.
TEST_F(ClientService, ATimeoutOfZeroIsRefusedBeforeAnythingIsOpenedStartedOrSent) {
  fake::PipePeer peer = ServeService();
  fake::FindService(u"QuorTunnel")->state = 1;  // stopped: a start would be seen
  QUOR_TUNNEL_REQUEST request = Request();
  const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  QUOR_KILL_SWITCH state{};
  state.size = sizeof state;
  QUOR_SERVICE_INFO info{};
  QUOR_TUNNEL* tunnel = nullptr;
  QUOR_STANDALONE* standalone = nullptr;
  char line[64];
  const std::pair<const char*, std::function<QUOR_RESULT()>> calls[] = {
      {"QuorIdentify",
       [&] { return QuorIdentify(client_, nullptr, 0, line, sizeof line, nullptr, &status_); }},
      {"QuorStartService", [&] { return QuorStartService(client_, 0, &info, &status_); }},
      {"QuorServiceConnect",
       [&] {
         return QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 0, &tunnel, &status_);
       }},
      {"QuorElevatedLaunch",
       [&] { return QuorElevatedLaunch(client_, nullptr, 0, 0, &tunnel, &status_); }},
      {"QuorTunnelViaService",
       [&] { return QuorTunnelViaService(client_, &request, 0, 0, &tunnel, &status_); }},
      {"QuorTunnelElevated",
       [&] { return QuorTunnelElevated(client_, &request, nullptr, 0, 0, &tunnel, &status_); }},
      {"QuorFirewallRequest",
       [&] { return QuorFirewallRequest(client_, tokens, 4, 0, 0, &reply, &status_); }},
      {"QuorQueryKillSwitch", [&] { return QuorQueryKillSwitch(client_, 0, &state, &status_); }},
      {"QuorStandaloneStart",
       [&] {
         return QuorStandaloneStart(client_, nullptr, kConfig.data(), kConfig.size(), 0, 0,
                                    &standalone, &status_);
       }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), QUOR_INVALID_ARGUMENT) << name;
    EXPECT_EQ(status_.fault, QUOR_FAULT_ZERO_TIMEOUT) << name;
  }
  EXPECT_EQ(tunnel, nullptr);
  EXPECT_EQ(standalone, nullptr);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
  EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  EXPECT_TRUE(fake::ElevatedLaunches().empty());
  EXPECT_TRUE(fake::PipeInstances().empty());
  EXPECT_TRUE(fake::Children().empty());

  // On a connection: a send with no time writes nothing, and the connection still takes its one
  // request; the status read and the wait poll.
  ASSERT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 1000, &tunnel, &status_),
            QUOR_OK);
  EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 0, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_ZERO_TIMEOUT);
  EXPECT_EQ(peer.Received(), "");
  EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 1000, &status_), QUOR_OK);
  EXPECT_EQ(QuorTunnelReadStatus(tunnel, 0, &status_), QUOR_TIMEOUT);
  peer.Send("R");
  EXPECT_EQ(QuorTunnelReadStatus(tunnel, 0, &status_), QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(QuorTunnelWait(tunnel, 0, &status_), QUOR_TIMEOUT);
  QuorTunnelClose(tunnel);
}

// One request per connection, its writes bounded by the caller's time-out; a byte that ends a
// tunnel is no end before the request went out whole, since the service would read it as one.
TEST_F(ClientService, AConnectionCarriesOneRequestAndNoEndByteBeforeIt) {
  fake::PipePeer peer = ServeService();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
  EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_WRONG_STATE);
  EXPECT_EQ(peer.Received(), "");
  QUOR_TUNNEL_REQUEST request = Request();
  ASSERT_EQ(QuorTunnelSendRequest(tunnel, &request, 1000, &status_), QUOR_OK);
  EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 1000, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_WRONG_STATE);
  EXPECT_EQ(peer.Received(), RequestBytes(kConfig));
  QuorTunnelClose(tunnel);

  // A request the peer stops reading: the call ends at its time-out, and the part that went out
  // is the connection's one request.
  ResetWorld();
  peer = ServeService();
  peer.StopsReadingAfter(65536, fake::kForever);
  const std::string geoip(200000, 'g');
  request.geoip_data = geoip.data();
  request.geoip_length = geoip.size();
  ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
  uint64_t sent_at = fake::Now();
  EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 3000, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(fake::Now(), sent_at + 3000);
  std::size_t written = peer.Received().size();
  EXPECT_EQ(QuorTunnelSendRequest(tunnel, &request, 3000, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_WRONG_STATE);
  EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(peer.Received().size(), written);
  QuorTunnelClose(tunnel);
}

// The answers are waited for, not polled: one read waits for the status byte, and one for the
// tunnel's end.
TEST_F(ClientService, TheStatusByteAndTheEndAreWaitedForNotPolled) {
  fake::PipePeer peer = ServeService();
  // The odd times expose polling: a client that looked at regular intervals would hardly return at
  // exactly 3001 and 20003.
  peer.SendAt(3001, "R");
  peer.CloseAt(20003);
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(fake::Now(), 3001u);
  EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_OK);
  EXPECT_EQ(fake::Now(), 20003u);
  // One read is for the 'R', and the other stays pending from then until the pipe closes. A
  // further read or a peek would mean that the client looks again and again.
  EXPECT_EQ(fake::CallCount("ReadFile"), 2);
  EXPECT_EQ(fake::CallCount("PeekNamedPipe"), 0);
  QuorTunnelClose(tunnel);
}

// The tokens are joined by line feeds behind a two-byte length, high byte first.
// "advfirewall\nshow\nallprofiles\nfirewallpolicy" has 43 characters, so its length bytes are 00
// 2B. Texts beyond 65535 bytes do not fit this form.
std::string FirewallBytes(const std::string& text) {
  std::string length = {static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
  return "QUOR-FIREWALL/1\n" + length + text;
}

os::Handle WaitHandleOf(QUOR_TUNNEL* tunnel) {
  void* handle = nullptr;
  EXPECT_EQ(QuorTunnelWaitHandle(tunnel, &handle), QUOR_OK);
  return static_cast<os::Handle>(reinterpret_cast<std::uintptr_t>(handle));
}

bool Signalled(os::Handle handle) {
  return os::WaitForAnyObject(&handle, 1, 0) == os::kWaitObject0;
}

// The wait handle is set when the tunnel ends, however it ends, and not before: the worker
// closing the pipe, an end by close (at once: the pipe is let go), and an end by byte (once the
// worker closes the pipe in answer, which QuorTunnelWait waits for too).
TEST_F(ClientService, TheWaitHandleIsSetOnceTheTunnelHasEndedEachWay) {
  enum class End { WorkerCloses, ByClose, ByByte };
  for (End end : {End::WorkerCloses, End::ByClose, End::ByByte}) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    peer.Send("R");
    QUOR_TUNNEL_REQUEST request = Request();
    QUOR_TUNNEL* tunnel = nullptr;
    ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
              QUOR_TUNNEL_RUNNING);
    os::Handle handle = WaitHandleOf(tunnel);
    EXPECT_FALSE(Signalled(handle));
    uint64_t ends_at = fake::Now() + 1000;
    if (end == End::WorkerCloses) peer.CloseAt(ends_at);
    if (end == End::ByClose) {
      ASSERT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_CLOSE, &status_), QUOR_OK);
      ends_at = fake::Now();
      EXPECT_TRUE(peer.LogicEndClosed());
    }
    if (end == End::ByByte) {
      ASSERT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_OK);
      EXPECT_EQ(peer.Received(), RequestBytes(kConfig) + "x");
      EXPECT_FALSE(Signalled(handle)) << "the worker still holds the pipe";
      EXPECT_EQ(QuorTunnelWait(tunnel, 500, &status_), QUOR_TIMEOUT);
      peer.CloseAt(ends_at);
    }
    EXPECT_EQ(os::WaitForAnyObject(&handle, 1, 5000), os::kWaitObject0) << static_cast<int>(end);
    EXPECT_EQ(fake::Now(), ends_at) << static_cast<int>(end);
    EXPECT_EQ(QuorTunnelWait(tunnel, 0, &status_), QUOR_OK) << static_cast<int>(end);
    EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_OK) << "ended already";
    EXPECT_EQ(WaitHandleOf(tunnel), handle);
    QuorTunnelClose(tunnel);
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

// There is a handle only once the status is known: set at once for a tunnel that never ran.
TEST_F(ClientService, TheWaitHandleNeedsAStatusByte) {
  fake::PipePeer peer = ServeService();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
  void* handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(QuorTunnelWaitHandle(tunnel, &handle), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(QuorTunnelWait(tunnel, 0, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_WRONG_STATE);
  QUOR_TUNNEL_REQUEST request = Request();
  ASSERT_EQ(QuorTunnelSendRequest(tunnel, &request, 1000, &status_), QUOR_OK);
  peer.Send("C");
  EXPECT_EQ(QuorTunnelReadStatus(tunnel, 1000, &status_), QUOR_CONFIG_REFUSED);
  EXPECT_TRUE(Signalled(WaitHandleOf(tunnel)));
  EXPECT_EQ(QuorTunnelWaitHandle(tunnel, nullptr), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(QuorTunnelWaitHandle(nullptr, &handle), QUOR_INVALID_ARGUMENT);
  QuorTunnelClose(tunnel);
}

// One thread waits (in QuorTunnelWait, or on the handle) while another ends the tunnel; each
// end wakes the waiter, an end by byte once the worker has let go.
TEST_F(ClientService, AnEndFromAnotherThreadWakesTheWaiter) {
  struct Shared {
    QUOR_TUNNEL* tunnel;
    QUOR_TUNNEL_END how;
    QUOR_RESULT result = QUOR_SYSTEM_ERROR;
  };
  for (bool on_handle : {false, true}) {
    for (QUOR_TUNNEL_END how : {QUOR_END_BY_CLOSE, QUOR_END_BY_BYTE}) {
      ResetWorld();
      fake::PipePeer peer = ServeService();
      peer.Send("R");
      QUOR_TUNNEL_REQUEST request = Request();
      QUOR_TUNNEL* tunnel = nullptr;
      ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
                QUOR_TUNNEL_RUNNING);
      // The worker answers an end byte by closing its end 200 ms later.
      Shared shared{tunnel, how};
      os::Handle ender = os::StartThread(
          [](void* parameter) -> uint32_t {
            auto* s = static_cast<Shared*>(parameter);
            os::Sleep(3000);
            s->result = QuorTunnelEnd(s->tunnel, s->how, nullptr);
            return 0;
          },
          &shared);
      if (how == QUOR_END_BY_BYTE) peer.CloseAt(fake::Now() + 3200);
      uint64_t started = fake::Now();
      if (on_handle) {
        os::Handle handle = WaitHandleOf(tunnel);
        EXPECT_EQ(os::WaitForAnyObject(&handle, 1, os::kInfinite), os::kWaitObject0);
      }
      EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_OK) << how;
      EXPECT_EQ(fake::Now(), started + (how == QUOR_END_BY_BYTE ? 3200 : 3000)) << how;
      EXPECT_EQ(os::WaitForObject(ender, os::kInfinite), os::kWaitObject0);
      EXPECT_EQ(shared.result, QUOR_OK);
      os::CloseHandle(ender);
      QuorTunnelClose(tunnel);
      EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
    }
  }
}

std::string PolicyOutput(const char* domain, const char* priv, const char* pub) {
  std::string out;
  const char* names[] = {"Domain", "Private", "Public"};
  const char* policies[] = {domain, priv, pub};
  for (int i = 0; i < 3; ++i) {
    out += std::string("\r\n") + names[i] +
           " Profile Settings: \r\n----------------------------------------------------------"
           "------------\r\nFirewall Policy                       " +
           policies[i] + "\r\n";
  }
  return out + "Ok.\r\n\r\n";
}

std::string Reply(char status, uint32_t exit_code, const std::string& output) {
  std::string head(1, status);
  if (status != 'K') return head;
  for (int shift : {24, 16, 8, 0}) head.push_back(static_cast<char>((exit_code >> shift) & 0xFF));
  head.push_back(static_cast<char>(output.size() >> 8));
  head.push_back(static_cast<char>(output.size()));
  return head + output;
}

TEST_F(ClientService, TheKillSwitchStateComesFromNetshAndTheMarker) {
  const std::string german =  // netsh's labels follow the system's language; its words do not
      "\r\nDomänenprofil Einstellungen:\r\nFirewallrichtlinie  BlockInbound,BlockOutbound\r\n"
      "\r\nPrivates Profil Einstellungen:\r\nFirewallrichtlinie  BlockInbound,BlockOutbound\r\n"
      "\r\nÖffentliches Profil Einstellungen:\r\nFirewallrichtlinie  "
      "BlockInboundAlways,BlockOutbound\r\nOK.\r\n";
  struct Case {
    const char* name;
    std::string reply;
    int marker;  // -1: none, -2: a REG_SZ
    QUOR_RESULT result;
    QUOR_FAULT fault;
    uint32_t blocking, marker_set;
    const char* domain;
    const char* pub;
  };
  const Case cases[] = {
      {"all block, marker",
       Reply('K', 0,
             PolicyOutput("BlockInbound,BlockOutbound", "BlockInbound,BlockOutbound",
                          "BlockInbound,BlockOutbound")),
       1, QUOR_OK, QUOR_FAULT_NONE, 1, 1, "BlockInbound,BlockOutbound",
       "BlockInbound,BlockOutbound"},
      {"all block, no marker",
       Reply('K', 0,
             PolicyOutput("BlockInbound,BlockOutbound", "BlockInbound,BlockOutbound",
                          "BlockInbound,BlockOutbound")),
       -1, QUOR_OK, QUOR_FAULT_NONE, 1, 0, "BlockInbound,BlockOutbound",
       "BlockInbound,BlockOutbound"},
      {"one allows",
       Reply('K', 0,
             PolicyOutput("BlockInbound,BlockOutbound", "BlockInbound,BlockOutbound",
                          "AllowInbound,AllowOutbound")),
       1, QUOR_OK, QUOR_FAULT_NONE, 0, 1, "BlockInbound,BlockOutbound",
       "AllowInbound,AllowOutbound"},
      {"all allow, marker 0",
       Reply('K', 0,
             PolicyOutput("BlockInbound,AllowOutbound", "BlockInbound,AllowOutbound",
                          "NotConfigured,NotConfigured")),
       0, QUOR_OK, QUOR_FAULT_NONE, 0, 0, "BlockInbound,AllowOutbound",
       "NotConfigured,NotConfigured"},
      {"marker of another type", Reply('K', 0, german), -2, QUOR_OK, QUOR_FAULT_NONE, 1, 0,
       "BlockInbound,BlockOutbound", "BlockInboundAlways,BlockOutbound"},
      {"two profiles",
       Reply('K', 0,
             "Firewall Policy BlockInbound,BlockOutbound\r\nFirewall Policy "
             "BlockInbound,BlockOutbound\r\n"),
       1, QUOR_PROTOCOL_ERROR, QUOR_FAULT_BAD_OUTPUT, 0, 0, "", ""},
      {"four profiles",
       Reply('K', 0,
             PolicyOutput("BlockInbound,BlockOutbound", "BlockInbound,BlockOutbound",
                          "BlockInbound,BlockOutbound") +
                 "BlockInbound,AllowOutbound"),
       1, QUOR_PROTOCOL_ERROR, QUOR_FAULT_BAD_OUTPUT, 0, 0, "", ""},
      {"netsh fails", Reply('K', 1, "An error occurred"), 1, QUOR_SYSTEM_ERROR, QUOR_FAULT_NONE, 0,
       0, "", ""},
      {"netsh cannot run", Reply('E', 0, ""), 1, QUOR_SYSTEM_ERROR, QUOR_FAULT_NONE, 0, 0, "", ""},
      {"refused", Reply('X', 0, ""), 1, QUOR_PROTOCOL_ERROR, QUOR_FAULT_UNKNOWN_STATUS, 0, 0, "",
       ""},
      {"not admitted", Reply('D', 0, ""), 1, QUOR_DENIED, QUOR_FAULT_NONE, 0, 0, "", ""},
  };
  const std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\QuorTunnel\\Parameters";
  for (const Case& c : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    peer.SendAt(10, c.reply);
    peer.CloseAt(20);
    if (c.marker >= 0) fake::SetRegistryDword(key, u"KillSwitchBlock", c.marker);
    if (c.marker == -2) fake::SetRegistryString(key, u"KillSwitchBlock", u"1");
    QUOR_KILL_SWITCH state;
    std::memset(&state, 0x55, sizeof state);
    state.size = sizeof state;
    EXPECT_EQ(QuorQueryKillSwitch(client_, 2000, &state, &status_), c.result) << c.name;
    EXPECT_EQ(status_.fault, c.fault) << c.name;
    EXPECT_EQ(peer.Received(), FirewallBytes("advfirewall\nshow\nallprofiles\nfirewallpolicy"))
        << c.name;
    EXPECT_EQ(state.size, sizeof state);
    EXPECT_EQ(state.blocking_outbound, c.blocking) << c.name;
    EXPECT_EQ(state.marker_set, c.marker_set) << c.name;
    EXPECT_STREQ(state.domain_policy, c.domain) << c.name;
    EXPECT_STREQ(state.public_policy, c.pub) << c.name;
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty()) << c.name;
  }
}

TEST_F(ClientService, AKillSwitchQueryWithAnUnknownSizeOrNoTimeOpensNothing) {
  ServeService();
  QUOR_KILL_SWITCH state{};
  for (uint32_t size : {0u, uint32_t{sizeof state} - 1, uint32_t{sizeof state} + 4}) {
    state.size = size;
    EXPECT_EQ(QuorQueryKillSwitch(client_, 2000, &state, &status_), QUOR_INVALID_ARGUMENT);
    EXPECT_EQ(status_.fault, QUOR_FAULT_STRUCT_SIZE);
  }
  state.size = sizeof state;
  EXPECT_EQ(QuorQueryKillSwitch(client_, 0, &state, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_ZERO_TIMEOUT);
  EXPECT_EQ(QuorQueryKillSwitch(client_, 2000, nullptr, &status_), QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
}

TEST_F(ClientService, FirewallRequestGetsTheWholeReply) {
  fake::PipePeer peer = ServeService();
  const std::string output =
      "Domain Profile Settings:\r\nFirewall Policy   BlockInbound,AllowOutbound";
  // The header is 'K', a four-byte exit code (here 1) and a two-byte output length. The string
  // needs its explicit size because of the NULs, and the high length byte may be a fixed 0 as the
  // output is only 70 bytes. Header and output arrive apart, so the client must go on reading.
  peer.SendAt(
      50, std::string("K\0\0\0\1", 5) + static_cast<char>(0) + static_cast<char>(output.size()));
  peer.SendAt(60, output);
  peer.CloseAt(70);
  const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  ASSERT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 2000, &reply, &status_), QUOR_OK);
  EXPECT_EQ(peer.Received(), FirewallBytes("advfirewall\nshow\nallprofiles\nfirewallpolicy"));
  EXPECT_EQ(reply.status, 'K');
  // The exit code belongs to the command that the service ran. A value of 1 is passed on, while
  // the request itself still counts as QUOR_OK.
  EXPECT_EQ(reply.exit_code, 1u);
  EXPECT_EQ(std::string(reply.output, reply.output_length), output);
}

TEST_F(ClientService, FirewallRepliesThatBreakTheProtocolAreNotBelieved) {
  const std::pair<std::string, QUOR_RESULT> cases[] = {
      {"X", QUOR_OK},
      {"D", QUOR_DENIED},
      {"XX", QUOR_PROTOCOL_ERROR},
      {std::string("K\0\0\0\0\0\2abc", 10), QUOR_PROTOCOL_ERROR},
      {"", QUOR_CONNECTION_CLOSED}};
  for (const auto& [bytes, result] : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    peer.SendAt(10, bytes);
    peer.CloseAt(20);
    const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
    QUOR_FIREWALL_REPLY reply{};
    EXPECT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 2000, &reply, &status_), result)
        << ::testing::PrintToString(bytes);
  }
}

// The service answers a program it does not admit at once and closes, so the request may find
// the pipe closed: the 'D' waiting there is still the answer. Nothing else counts after a
// request that did not go out: a reply that could be the service's is a closed connection, and
// one that cannot (two bytes, an unknown byte) a protocol error.
TEST_F(ClientService, ADenialThatCameBeforeTheRequestWentOutIsReportedAsDenied) {
  const std::pair<std::string, QUOR_RESULT> cases[] = {
      {"D", QUOR_DENIED},
      {std::string("K\0\0\0\0\0\0", 7), QUOR_CONNECTION_CLOSED},
      {"", QUOR_CONNECTION_CLOSED},
      {"DD", QUOR_PROTOCOL_ERROR},
      {"?", QUOR_PROTOCOL_ERROR}};
  for (const auto& [bytes, result] : cases) {
    ResetWorld();
    fake::PipePeer peer = ServeService();
    peer.Send(bytes);
    peer.Close();
    const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
    QUOR_FIREWALL_REPLY reply{};
    EXPECT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 2000, &reply, &status_), result)
        << ::testing::PrintToString(bytes);
    EXPECT_EQ(peer.Received(), "");
  }
}

TEST_F(ClientService, AForgedFirewallReplyIsNeverReported) {
  fake::PipePeer peer = ServeService(/*server_pid=*/666);
  peer.Send(std::string("K\0\0\0\0\0\0", 7));
  const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  EXPECT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 2000, &reply, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_UNTRUSTED_PEER);
  EXPECT_EQ(status_.peer_process_id, 666u);
  // The forged reply is complete and would mean success. The caller's structure must stay empty,
  // so that code which looks only at reply is not misled.
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(peer.Received(), "");
}

TEST_F(ClientService, AForbiddenTokenOrCommandIsRefusedWithoutAConnection) {
  ServeService();
  // The first case fails on a byte, the space, and the others on the command as a whole. "Show"
  // differs from an accepted command only in its capital letter, so the comparison respects case.
  const std::pair<std::vector<const char*>, QUOR_FAULT> cases[] = {
      {{"advfirewall", "show rule"}, QUOR_FAULT_TOKEN_BYTE},
      {{"advfirewall", "reset"}, QUOR_FAULT_NOT_WHITELISTED},
      {{"advfirewall", "Show", "allprofiles", "firewallpolicy"}, QUOR_FAULT_NOT_WHITELISTED},
      {{"advfirewall", "firewall", "delete", "rule", "name=Other"}, QUOR_FAULT_NOT_WHITELISTED}};
  for (const auto& [tokens, fault] : cases) {
    QUOR_FIREWALL_REPLY reply{};
    EXPECT_EQ(QuorFirewallRequest(client_, tokens.data(), tokens.size(), 0, 2000, &reply, &status_),
              QUOR_INVALID_ARGUMENT);
    EXPECT_EQ(status_.fault, fault) << tokens[1];
  }
  EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
}

TEST(ClientServiceSweep, TunnelThroughTheService) {
  QUOR_CLIENT* client = nullptr;
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  // Two pieces, then the probe for bytes added since.
  std::string geoip(kChunkSize + 4464, 'g');
  std::size_t calls_at_result = 0;
  auto run = [&]() -> QUOR_STATUS {
    ForgetServiceLink(client);  // each run has a fresh fake world
    fake::PipePeer peer = ServeService(kServicePid, 100);
    fake::FindService(u"QuorTunnel")->state = 1;
    fake::FindService(u"QuorTunnel")->start_takes_ms = 50;
    peer.SendAt(400, "R");
    fake::AddReadableFile(u"C:\\geoip.dat", geoip);
    QUOR_TUNNEL_REQUEST request{};
    request.config = kConfig.data();
    request.config_length = kConfig.size();
    request.geoip_path = u"C:\\geoip.dat";
    QUOR_STATUS status{};
    QUOR_TUNNEL* tunnel = nullptr;
    QuorTunnelViaService(client, &request, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status);
    calls_at_result = fake::CallLog().size();
    if (tunnel != nullptr) QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, nullptr);
    QuorTunnelClose(tunnel);
    os::CloseHandle(fake::UnclaimedPipe(kPipe));
    return status;
  };
  auto check = [&](const QUOR_STATUS& status, const fake::Fault* fault) {
    if (fault == nullptr || fault->index >= calls_at_result) {
      EXPECT_EQ(status.result, QUOR_TUNNEL_RUNNING);
      return;
    }
    // A failed call has its own result, never OK; a tunnel reported running despite it only for
    // what the library may absorb: a wait that returned early, the probe after the whole file
    // was sent that looks for bytes added since, or a service-manager call that failed with a
    // transient error and was tried again.
    EXPECT_NE(status.result, QUOR_OK);
    if (status.result == QUOR_TUNNEL_RUNNING) {
      bool probe = fault->call == "ReadFile" && fault->nth == 3;
      bool retried = fault->error == os::kErrorInvalidHandle &&
                     (fault->call == "QueryServiceStatusEx" || fault->call == "OpenServiceW" ||
                      fault->call == "StartServiceW");
      EXPECT_TRUE(fault->call == "WaitNamedPipeW" || probe || retried) << fault->Describe();
    }
  };
  fake::ReportSwept("client_tunnel_via_service", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

TEST(ClientServiceSweep, FirewallRequest) {
  QUOR_CLIENT* client = nullptr;
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  auto run = [&]() -> QUOR_STATUS {
    ForgetServiceLink(client);  // each run has a fresh fake world
    fake::PipePeer peer = ServeService();
    peer.SendAt(20, "X");
    peer.CloseAt(30);
    const char* tokens[] = {"advfirewall", "set", "allprofiles", "firewallpolicy",
                            "blockinbound,blockoutbound"};
    QUOR_FIREWALL_REPLY reply{};
    QUOR_STATUS status{};
    QuorFirewallRequest(client, tokens, 5, 0, 2000, &reply, &status);
    os::CloseHandle(fake::UnclaimedPipe(kPipe));
    return status;
  };
  auto check = [](const QUOR_STATUS& status, const fake::Fault* fault) {
    if (fault == nullptr) {
      EXPECT_EQ(status.result, QUOR_OK);
      EXPECT_EQ(status.status_byte, 'X');
    } else if (status.result == QUOR_OK) {
      EXPECT_EQ(status.status_byte, 'X');
    }
  };
  fake::ReportSwept("client_firewall_request", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

}  // namespace
}  // namespace quor::client
