// The client library's tunnel and firewall requests through the service, over the fake: the
// service started on demand, busy and missing instances retried until the deadline, the pipe's
// server checked before anything is written, and the answers judged.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "client/pipe_transfer.h"
#include "client/testing.h"
#include "quorclient.h"
#include "support/fake_client_os.h"
#include "support/fake_identity.h"
#include "support/fake_service_config.h"
#include "support/fake_test.h"
#include "support/fault_sweep.h"

namespace quor::client {
namespace {

constexpr char16_t kPipe[] = u"\\\\.\\pipe\\quor-tunnel";
constexpr uint32_t kServicePid = 7000;
const std::string kConfig = "{\"inbounds\":[{\"protocol\":\"tun\"}]}";

std::string Be32(uint32_t v) {
  std::string s;
  for (int shift : {24, 16, 8, 0}) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

std::string RequestBytes(const std::string& config, const std::string& geoip = "",
                         const std::string& geosite = "") {
  return "QUOR-WORKER/1\n" + Be32(static_cast<uint32_t>(config.size())) +
         Be32(static_cast<uint32_t>(geoip.size())) + Be32(static_cast<uint32_t>(geosite.size())) +
         config + geoip + geosite;
}

// The service runs and serves the pipe from its own process (or from `server_pid`).
fake::PipePeer ServeService(uint32_t server_pid = kServicePid, uint64_t at_ms = 0,
                            uint32_t error_before = 231) {
  fake::AddService(u"QuorTunnel", true, kServicePid);
  fake::FakePipe pipe = fake::MakePipe();
  fake::PipeIdentity identity;
  identity.server_end = false;
  identity.server_process_id = server_pid;
  fake::SetPipeIdentity(pipe.handle, identity);
  fake::ServedPipe& served = fake::ServePipe(kPipe);
  served.pipe = pipe.handle;
  served.served_at = at_ms;
  served.error_before = error_before;
  return pipe.peer;
}

class ClientService : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    ASSERT_EQ(QuorClientCreate(nullptr, &client_), QUOR_OK);
  }
  void TearDown() override {
    os::CloseHandle(fake::UnclaimedPipe(kPipe));
    QuorClientDestroy(client_);
    FakeOsTest::TearDown();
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
  EXPECT_EQ(QuorTunnelWait(tunnel, 1000, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(QuorTunnelEnd(tunnel, QUOR_END_BY_BYTE, &status_), QUOR_OK);
  EXPECT_EQ(peer.Received(), RequestBytes(kConfig) + "x");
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
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, QUOR_LOG_INFO);
  EXPECT_EQ(lines[1].first, QUOR_LOG_ERROR);
  EXPECT_EQ(lines[1].second, "firewall request: the request was refused before it was sent");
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
}

TEST_F(ClientService, EveryStatusByteIsReportedAndEndsTheExchange) {
  const std::pair<char, QUOR_RESULT> cases[] = {
      {'C', QUOR_CONFIG_REFUSED},  {'E', QUOR_TUNNEL_FAILED},  {'W', QUOR_FILTERING_CONFLICT},
      {'A', QUOR_ADAPTER_FAILURE}, {'L', QUOR_WINTUN_MISSING}, {'B', QUOR_BUSY},
      {'D', QUOR_DENIED},          {'?', QUOR_PROTOCOL_ERROR}};
  for (auto [byte, result] : cases) {
    fake::Reset();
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
  peer.Send("BB");
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_PROTOCOL_ERROR);
  EXPECT_EQ(status_.fault, QUOR_FAULT_TRAILING_BYTES);
}

TEST_F(ClientService, AStatusByteThatNeverComesTimesOut) {
  ServeService();
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 60000, &tunnel, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(fake::Now(), 60000u);
}

// The request's writes are bounded by the caller's deadline too: a service that takes the
// connection but does not read it (busy with another client, or hung) cannot hold the caller.
TEST_F(ClientService, ARequestNobodyReadsTimesOutAtTheDeadline) {
  for (uint64_t reads_again_at : {uint64_t{20000}, fake::kForever}) {
    fake::Reset();
    fake::PipePeer peer = ServeService();
    peer.StopsReadingAfter(65536, reads_again_at);
    peer.SendAt(20100, "R");
    const std::string geoip(200000, 'g');
    QUOR_TUNNEL_REQUEST request = Request();
    request.geoip_data = geoip.data();
    request.geoip_length = geoip.size();
    QUOR_TUNNEL* tunnel = nullptr;
    EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_), QUOR_TIMEOUT);
    EXPECT_EQ(fake::Now(), 5000u);
    EXPECT_EQ(tunnel, nullptr);
    EXPECT_TRUE(peer.LogicEndClosed());
    EXPECT_THAT(fake::OpenHandleKinds(), ::testing::IsEmpty());
  }
}

TEST_F(ClientService, APipeClosedWithoutAnAnswerIsReportedSo) {
  fake::PipePeer peer = ServeService();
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
    fake::Reset();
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
    fake::Reset();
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
  ASSERT_TRUE(UseUncheckedServicePipe(client_, name));
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, 0, 1000, &tunnel, &status_), QUOR_OK);
  EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
  QuorTunnelClose(tunnel);
}

TEST_F(ClientService, TheServiceIsStartedOnRequest) {
  fake::PipePeer peer = ServeService();
  fake::ServiceEntry* service = fake::FindService(u"QuorTunnel");
  service->state = 1;
  service->pid = 0;
  service->start_takes_ms = 700;
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorServiceConnect(client_, 0, 5000, &tunnel, &status_), QUOR_SERVICE_NOT_RUNNING);
  EXPECT_EQ(service->start_calls, 0);
  ASSERT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_OK);
  EXPECT_EQ(service->start_calls, 1);
  EXPECT_GE(fake::Now(), 700u);
  QuorTunnelClose(tunnel);
}

// QuorStartService asks the service manager for the start right, then waits for RUNNING.
TEST_F(ClientService, StartingTheServiceReportsItRunning) {
  fake::ServiceEntry& service = fake::AddService(u"QuorTunnel", false);
  service.start_takes_ms = 700;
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

  fake::ServiceEntry& refusing = fake::AddService(u"QuorTunnel", false);
  refusing.start_error = 1058;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_SERVICE_NOT_STARTABLE);
  EXPECT_EQ(status_.win32_error, 1058u);

  fake::ServiceEntry& failing = fake::AddService(u"QuorTunnel", false);
  failing.start_ends_stopped = true;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_SERVICE_NOT_STARTABLE);

  fake::ServiceEntry& slow = fake::AddService(u"QuorTunnel", false);
  slow.start_takes_ms = fake::kForever;
  EXPECT_EQ(QuorServiceConnect(client_, QUOR_CONNECT_START_SERVICE, 5000, &tunnel, &status_),
            QUOR_TIMEOUT);
  EXPECT_EQ(tunnel, nullptr);

  QUOR_SERVICE_INFO info{};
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
    fake::Reset();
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
      fake::Reset();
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
  fake::Reset();
  ServeService();
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0x4, 1000, &tunnel, &status_),
            QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_BAD_FLAGS);
  EXPECT_EQ(QuorTunnelViaService(client_, &request, 0, 0, &tunnel, &status_), QUOR_TIMEOUT)
      << "no time to send in";
  const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  EXPECT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 0, &reply, &status_), QUOR_TIMEOUT);
  EXPECT_EQ(fake::ServePipe(kPipe).opens, 0);
  EXPECT_EQ(QuorTunnelViaService(client_, nullptr, 0, 1000, nullptr, &status_),
            QUOR_INVALID_ARGUMENT);
  EXPECT_EQ(status_.fault, QUOR_FAULT_NULL_ARGUMENT);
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
  fake::Reset();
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
  peer.SendAt(3001, "R");
  peer.CloseAt(20003);
  QUOR_TUNNEL_REQUEST request = Request();
  QUOR_TUNNEL* tunnel = nullptr;
  ASSERT_EQ(QuorTunnelViaService(client_, &request, 0, 5000, &tunnel, &status_),
            QUOR_TUNNEL_RUNNING);
  EXPECT_EQ(fake::Now(), 3001u);
  EXPECT_EQ(QuorTunnelWait(tunnel, QUOR_INFINITE, &status_), QUOR_OK);
  EXPECT_EQ(fake::Now(), 20003u);
  EXPECT_EQ(fake::CallCount("ReadFile"), 2);
  EXPECT_EQ(fake::CallCount("PeekNamedPipe"), 0);
  QuorTunnelClose(tunnel);
}

std::string FirewallBytes(const std::string& text) {
  std::string length = {static_cast<char>(text.size() >> 8), static_cast<char>(text.size())};
  return "QUOR-FIREWALL/1\n" + length + text;
}

TEST_F(ClientService, FirewallRequestGetsTheWholeReply) {
  fake::PipePeer peer = ServeService();
  const std::string output =
      "Domain Profile Settings:\r\nFirewall Policy   BlockInbound,AllowOutbound";
  peer.SendAt(
      50, std::string("K\0\0\0\1", 5) + static_cast<char>(0) + static_cast<char>(output.size()));
  peer.SendAt(60, output);
  peer.CloseAt(70);
  const char* tokens[] = {"advfirewall", "show", "allprofiles", "firewallpolicy"};
  QUOR_FIREWALL_REPLY reply{};
  ASSERT_EQ(QuorFirewallRequest(client_, tokens, 4, 0, 2000, &reply, &status_), QUOR_OK);
  EXPECT_EQ(peer.Received(), FirewallBytes("advfirewall\nshow\nallprofiles\nfirewallpolicy"));
  EXPECT_EQ(reply.status, 'K');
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
    fake::Reset();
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
    fake::Reset();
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
  EXPECT_EQ(reply.status, 0);
  EXPECT_EQ(peer.Received(), "");
}

TEST_F(ClientService, AForbiddenTokenOrCommandIsRefusedWithoutAConnection) {
  ServeService();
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
    // what the library may absorb: a wait that returned early, or the probe after the whole
    // file was sent that looks for bytes added since.
    EXPECT_NE(status.result, QUOR_OK);
    if (status.result == QUOR_TUNNEL_RUNNING) {
      bool probe = fault->call == "ReadFile" && fault->nth == 3;
      EXPECT_TRUE(fault->call == "WaitNamedPipeW" || probe) << fault->Describe();
    }
  };
  fake::ReportSwept("client_tunnel_via_service", fake::SweepFaults<QUOR_STATUS>(run, check));
  QuorClientDestroy(client);
}

TEST(ClientServiceSweep, FirewallRequest) {
  QUOR_CLIENT* client = nullptr;
  ASSERT_EQ(QuorClientCreate(nullptr, &client), QUOR_OK);
  auto run = [&]() -> QUOR_STATUS {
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
