// quor-doctor's checks over the fake: a healthy installation is OK throughout, stopped or
// running; each planted fault is named by its own check and by no other; what a standard user
// may not see is CANNOT CHECK, never FAIL; every wait is bounded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "doctor/doctor.h"
#include "os/clock.h"
#include "os/files.h"
#include "os/registry.h"
#include "os/service_query.h"
#include "protocol/event_log_source.h"
#include "service/firewall_request.h"
#include "service/pipe_listener.h"
#include "service/service_registration.h"
#include "support/expected_registration.h"
#include "support/fake_child_process.h"
#include "support/fake_client_os.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_netsh.h"
#include "support/fake_process_list.h"
#include "support/fake_registry.h"
#include "support/fake_security.h"
#include "support/fake_service_config.h"
#include "support/fake_staged_files.h"
#include "support/fake_system_info.h"
#include "support/fake_test.h"
#include "support/fault_sweep.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

using ::testing::HasSubstr;

// One pid stands for the service throughout: Register puts it into the service entry, and Run
// lists a process under it and serves the pipe from it by default. A pipe with another server pid,
// such as 6666 in the squatter cases, therefore counts as served by somebody else.
constexpr uint32_t kServicePid = 7000;
constexpr char kTrustedInstaller[] =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
const std::u16string kGeoip = std::u16string(fake::kResourcesFolder) + u"\\geoip.dat";
const std::u16string kGeosite = std::u16string(fake::kResourcesFolder) + u"\\geosite.dat";
const std::u16string kWintun = std::u16string(fake::kResourcesFolder) + u"\\wintun.dll";

// The size test must come first: with a tail longer than the text the unsigned subtraction would
// wrap round to a huge position, and compare throws for a position past the end.
bool EndsWith(const std::u16string& text, const std::u16string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// A healthy installation: the layout, the registered service, the fake netsh, and a worker that
// identifies itself.
struct World {
  // Set by Build and not owned here. Tests change the firewall through it, either for the three
  // profiles at once with SetAllPolicies or one by one through state.policy.
  fake::FakeNetsh* netsh = nullptr;
  // What the fake worker prints and how it exits when it is launched. The behaviour installed by
  // Build reads this member at launch time, so a test may replace it after Build and before the
  // walk.
  fake::ChildScript identify = {fake::Write("QUOR-WORKER/1 Test core 1.0\r\n"), fake::Exit(0)};
  fake::FakePipe request{};  // the connection of the firewall request, once the service runs
  // The pipes in the order they were offered. After Run the first is the firewall request's
  // connection and back() is the one the DACL is read from, which is why the DACL faults change
  // back().
  std::vector<fake::FakePipe> offered;
  // Counts launches of quor-worker.exe. Tests compare it with 0 or 1 to tell a worker that was
  // refused from one that ran and answered badly.
  int identify_runs = 0;

  // Sets up the healthy state that the tests then damage. It runs after a reset of the fake, and
  // the lambda it installs keeps a pointer to this World, so the object must stay at its address
  // while children may be launched; assigning a fresh World{} to the same variable keeps that
  // true.
  void Build() {
    fake::AddInstalledLayout();
    fake::AddReadableFile(kGeoip, "geoip list");
    fake::AddReadableFile(kGeosite, "geosite list");
    netsh = &fake::InstallFakeNetsh();
    // There is one child behaviour at a time. The one in force after InstallFakeNetsh is saved
    // here and called from the replacement below, so that netsh launches keep working once worker
    // launches are answered from the identify script.
    auto netsh_behaviour = fake::CurrentChildBehaviour();
    fake::SetChildBehaviour([this, netsh_behaviour](const fake::ChildLaunch& launch) {
      if (EndsWith(launch.application, u"quor-worker.exe")) {
        ++identify_runs;
        return identify;
      }
      return netsh_behaviour(launch);
    });
    Register(false);
    RegisterEventSource(std::u16string(fake::kResourcesFolder) + u"\\quor-worker.exe");
  }

  static void RegisterEventSource(const std::u16string& message_file) {
    // A registry string is stored as raw UTF-16 bytes with its terminator, hence the extra
    // character and the factor of two: a path of 3 characters gives 8 bytes. The explicit length
    // matters, since the bytes contain zeros that would end a plain C string.
    std::string bytes(reinterpret_cast<const char*>(message_file.c_str()),
                      (message_file.size() + 1) * 2);
    fake::SetRegistryValue(kEventSourceKey, kEventMessageFileValue, {fake::kRegExpandSz, bytes});
    fake::SetRegistryDword(kEventSourceKey, kTypesSupportedValue, kTypesSupported);
  }

  // Adds the entry with the command line, start type and DACL the doctor expects, and returns it
  // by reference so that a fault can change a single field in the same statement. Tests call it
  // again after Build to start from a healthy entry, stopped or running, before they alter it.
  fake::ServiceEntry& Register(bool running) {
    fake::ServiceEntry& s = fake::AddService(expected::kServiceName, running, kServicePid);
    s.command_line = expected::kServiceCommandLine;
    s.service_type = 0x10;
    s.start_type = 3;
    s.error_control = 1;
    s.dacl_sddl = expected::kServiceDacl;
    return s;
  }

  // The service runs and serves the pipe as its listener does: the firewall request's
  // connection gets `reply`, a second connection (for the pipe's DACL) nothing.
  void Run(const std::string& reply = "D", uint32_t server_pid = kServicePid) {
    Register(true);
    fake::AddListedProcess(kServicePid, u"quor-worker.exe");
    // The order of these two offers is the order in which the pipe check is served: the request
    // must meet the connection that replies, and the silent one is left for reading the DACL.
    // Swapped, a healthy service would look like one that closes without an answer.
    request = OfferPipe(reply, server_pid);
    OfferPipe("", server_pid);
  }

  // Offers one instance of the service's pipe, seen from the client end, with the given server pid
  // and the DACL the listener sets. An empty reply sends nothing, so the client sees just the
  // close 50 ms later; the returned pipe lets a test read what the client sent.
  fake::FakePipe OfferPipe(const std::string& reply, uint32_t server_pid) {
    fake::FakePipe pipe = fake::MakePipe();
    fake::PipeIdentity identity;
    identity.server_end = false;
    identity.server_process_id = server_pid;
    fake::SetPipeIdentity(pipe.handle, identity);
    fake::SetHandleSddl(pipe.handle, kServicePipeSddl);
    fake::OfferPipe(kServicePipeName, pipe.handle);
    if (!reply.empty()) pipe.peer.Send(reply);
    // As the service does once its answer is out.
    pipe.peer.CloseAt(fake::Now() + 50);
    offered.push_back(pipe);
    return pipe;
  }

  // Closes an offered pipe the checks never opened.
  void Release() {
    // Takes the offers back one by one until an invalid handle says none is left. A check that
    // refuses or skips the pipe leaves its offers unopened, so TearDown and the sweep call this
    // before they finish.
    for (os::Handle left = fake::TakeBackOfferedPipe(kServicePipeName); os::IsValid(left);
         left = fake::TakeBackOfferedPipe(kServicePipeName)) {
      os::CloseHandle(left);
    }
  }
};

// The result refers into the vector passed in, so it is good until that vector is destroyed or
// assigned again. ADD_FAILURE records the failure without leaving the function, hence the static
// empty result: a missing check then fails the test instead of ending the run.
const CheckResult& Find(const std::vector<CheckResult>& checks, const std::string& id) {
  for (const CheckResult& check : checks) {
    if (check.id == id) return check;
  }
  ADD_FAILURE() << "no check " << id;
  static const CheckResult none;
  return none;
}

// One line per check with its verdict and reason, streamed into failed expectations so that a
// wrong verdict shows the whole walk, not just the check that was asked for.
std::string Summary(const std::vector<CheckResult>& checks) {
  std::string text;
  for (const CheckResult& c : checks) {
    text += c.id + "=" + VerdictName(c.verdict) + " (" + c.reason + ")\n";
  }
  return text;
}

// Builds a healthy World for each test and looks for leaks afterwards. Planting happens in the
// test body, on top of that World; tests that loop over cases needing a clean start reset the fake
// and build the World again themselves.
class DoctorTest : public fake::FakeOsTest {
 protected:
  void SetUp() override {
    FakeOsTest::SetUp();
    world.Build();
  }
  void TearDown() override {
    // Leftover pipe offers go back first, then the service handles and security descriptors that
    // the checks should have closed are counted, and only then is the base torn down. The counts
    // have to be read while the fake still holds the state of this test.
    world.Release();
    EXPECT_EQ(fake::OpenScHandleCount(), 0);
    EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
    FakeOsTest::TearDown();
  }

  // Keeps just the checks. Tests that need the header or the event lines call RunAllChecks or
  // RunDoctor instead.
  std::vector<CheckResult> WalkAll() { return RunAllChecks().checks; }

  World world;
};

TEST_F(DoctorTest, HealthyInstallationWithTheServiceStoppedIsAllOk) {
  std::vector<CheckResult> checks = WalkAll();
  // An assertion rather than an expectation, since the loop below would pass without a word on an
  // empty list. The eight are installation, core, service, service-security, pipe, kill-switch,
  // leftovers and events.
  ASSERT_EQ(checks.size(), 8u);
  for (const CheckResult& check : checks) {
    EXPECT_EQ(check.verdict, Verdict::Ok) << Summary(checks);
    // A fix belongs to a finding: an OK check must carry none, just as the planted faults below
    // must carry one.
    EXPECT_TRUE(check.fix.empty()) << check.id;
  }
  EXPECT_EQ(ExitCodeFor(checks), kExitAllOk);
  EXPECT_THAT(Find(checks, "core").reason, HasSubstr("QUOR-WORKER/1 Test core 1.0"));
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("stopped"));
  EXPECT_THAT(Find(checks, "installation").reason,
              testing::StartsWith("InstallDir absent, so the default folder (the product folder) "
                                  "was used; "));
  EXPECT_THAT(FormatText({{}, checks}),
              HasSubstr("summary: 8 checks: 8 OK, 0 WARN, 0 FAIL, 0 CANNOT CHECK\n"));
}

TEST_F(DoctorTest, HealthyInstallationWithTheServiceRunningIsAllOkAndTheServiceSaysD) {
  world.Run();
  std::vector<CheckResult> checks = WalkAll();
  for (const CheckResult& check : checks) EXPECT_EQ(check.verdict, Verdict::Ok) << Summary(checks);
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("running (pid 7000)"));
  // The request is the magic, a zero byte, a length byte and the arguments separated by line
  // feeds. The text here is 11 + 1 + 4 + 1 + 11 + 1 + 14 = 43 characters, which fits the single
  // byte the expectation builds.
  const std::string text = "advfirewall\nshow\nallprofiles\nfirewallpolicy";
  EXPECT_EQ(world.request.peer.Received(),
            std::string(kFirewallRequestMagic) + std::string(1, '\0') +
                std::string(1, static_cast<char>(text.size())) + text);
  // The answer 'D' is the healthy one: this tool is not a client the service should obey. The case
  // ServiceServesThisTool below sends an answer that starts with 'K' instead and expects a
  // failure.
  EXPECT_THAT(Find(checks, "pipe").details, testing::Contains(HasSubstr("'D'")));
}

// One planted fault per case: the named check gets the verdict, its reason names the fault,
// and no other check goes FAIL.
struct PlantedFault {
  const char* name;
  // Runs in the test body after SetUp has built the healthy World, so it needs to change just what
  // is wrong. It may call Register or Run again, which replaces the healthy stopped service.
  std::function<void(World&)> plant;
  const char* check;
  Verdict verdict;
  const char* reason;
  // WintunMissing uses this: the same absent DLL fails the core check, which is the one under
  // test, and the installation check as well.
  const char* also_failing = "";  // another check that rightly fails for the same fault
};

class DoctorFaultTest : public DoctorTest, public ::testing::WithParamInterface<PlantedFault> {};

// Plants the fault, walks through the checks and compares the named one with the table. The rest
// may warn or be unable to check, but may not fail, so a fault that spills into a second FAIL is
// caught here unless the table announces it.
TEST_P(DoctorFaultTest, IsNamedByItsCheckAlone) {
  const PlantedFault& fault = GetParam();
  fault.plant(world);
  std::vector<CheckResult> checks = WalkAll();
  const CheckResult& named = Find(checks, fault.check);
  EXPECT_EQ(named.verdict, fault.verdict) << Summary(checks);
  EXPECT_THAT(named.reason, HasSubstr(fault.reason));
  EXPECT_FALSE(named.fix.empty());
  for (const CheckResult& check : checks) {
    if (check.id == fault.check || check.id == fault.also_failing) continue;
    EXPECT_NE(check.verdict, Verdict::Fail) << Summary(checks);
  }
  // Holds for the warnings in the table as well as the failures: either kind of verdict makes the
  // exit code kExitFindings.
  EXPECT_EQ(ExitCodeFor(checks), kExitFindings);
}

// The administrators come first, so the given account sits in the entry with index 1. That is why
// the expected reasons speak of "ACE 1", while lists built elsewhere with one entry are reported
// as "ACE 0".
std::string WritableBy(const char* sid) {
  return fake::Acl(
      {fake::Allow(fake::kAdministrators, fake::kFullControl), fake::Allow(sid, fake::kModify)});
}

// Writes the DWORD 1, the form the kill-switch check accepts as the service's marker. The cases
// with 0, 2 and a string "1" below show that other values and types do not count.
void SetMarker() {
  fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 1);
}

// Faults for DoctorFaultTest, grouped by the check that has to name them. The reason is matched as
// a substring, so it holds the part that identifies the fault, such as the file, the ACE or the
// error code, and leaves the wording around it free.
const PlantedFault kFaults[] = {
    {"WorldWritableResourceFile",
     [](World&) { fake::Node(kGeoip)->dacl = WritableBy(fake::kEveryone); }, "installation",
     Verdict::Fail, "geoip.dat: ACE 1 grants S-1-1-0 (Everyone)"},
    {"UntrustedClientImage",
     [](World&) { fake::Node(fake::kClientImage)->owner = fake::Sid(fake::kUsers); },
     "installation", Verdict::Fail, "quor.exe: owner S-1-5-32-545"},
    {"InstallDirOfTheWrongType",
     [](World&) { fake::SetRegistryDword(u"SOFTWARE\\QUOR", u"InstallDir", 1); }, "installation",
     Verdict::Fail, "registry error 1630"},
    {"EmptyGeoipList", [](World&) { fake::AddReadableFile(kGeoip, ""); }, "installation",
     Verdict::Warn, "geoip.dat is empty: the core fails at the first rule"},
    {"EmptyGeositeList", [](World&) { fake::AddReadableFile(kGeosite, ""); }, "installation",
     Verdict::Warn, "geosite.dat is empty"},
    {"WintunMissing", [](World&) { fake::RemoveNode(kWintun); }, "core", Verdict::Fail,
     "wintun.dll", "installation"},
    {"CoreLibraryMissing", [](World& w) { w.identify = {fake::Exit(69)}; }, "core", Verdict::Fail,
     "exited 69: quorcore.dll is missing or incompatible"},
    {"IdentifyPrintsSomethingElse",
     [](World& w) {
       // The exit code is 0 here, so success alone does not satisfy the core check: the output
       // must also be the one identification line.
       w.identify = {fake::Write("hello\r\n"), fake::Exit(0)};
     },
     "core", Verdict::Fail, "no single QUOR-WORKER/1 line"},
    {"IdentifyHangs", [](World& w) { w.identify = {fake::Pause(fake::kForever)}; }, "core",
     Verdict::Fail, "did not finish within 5 s"},
    {"ServiceRemoved",
     [](World&) {
       // Deletes the entry through the same calls the product uses. 0x10000 is the DELETE right,
       // without which the entry could not be removed, and both handles are closed because
       // TearDown expects no open service handle.
       os::ScHandle manager = os::OpenServiceManager(1);
       os::ScHandle service = os::OpenServiceEntry(manager, u"QuorTunnel", 0x10000);
       os::DeleteServiceEntry(service);
       os::CloseServiceEntry(service);
       os::CloseServiceEntry(manager);
     },
     "service", Verdict::Fail, "not registered"},
    {"ServiceRunsAnotherImage",
     [](World& w) { w.Register(false).command_line = u"\"C:\\Temp\\evil.exe\" --service"; },
     "service", Verdict::Fail, "runs \"C:\\Temp\\evil.exe\" --service instead of"},
    {"ServiceWithoutItsArgument",
     [](World& w) {
       // The right image with "--service" missing. It shows that the whole command line is
       // compared, not merely the path of the program.
       w.Register(false).command_line =
           u"\"C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe\"";
     },
     "service", Verdict::Fail, "instead of"},
    {"ServiceRunsAsAUser", [](World& w) { w.Register(false).account = u".\\alice"; }, "service",
     Verdict::Fail, "runs as .\\alice, not LocalSystem"},
    {"ServiceStartsAutomatically", [](World& w) { w.Register(false).start_type = 2; }, "service",
     Verdict::Warn, "not demand start"},
    {"ServiceDisabled", [](World& w) { w.Register(false).start_type = 4; }, "service",
     Verdict::Fail, "the service is disabled (start type 4): no tunnel can start"},
    {"ServiceStuckStopping",
     [](World& w) {
       // Registered as running and then put into state 3, STOP_PENDING. Nothing on the virtual
       // clock ever moves it on, so the check uses up its 2 s wait and reports a warning.
       fake::ServiceEntry& s = w.Register(true);
       s.state = 3;
     },
     "service", Verdict::Warn, "STOP_PENDING for over 2 s"},
    {"UsersMayReconfigureTheService",
     [](World& w) {
       // Appends one entry to the expected DACL, so the extra grant is the sole difference. In the
       // rights field DC is the right to change the configuration, and IU is the interactive
       // users, S-1-5-4, whom the reason names.
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;DC;;;IU)";
     },
     "service-security", Verdict::Fail, "lets S-1-5-4"},
    // Each right that lets its holder take the service over, and one that does not.
    {"UsersMayRewriteTheServiceDacl",
     [](World& w) {
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;WD;;;IU)";
     },
     "service-security", Verdict::Fail, "lets S-1-5-4 (unresolvable) take it over (0x00040000)"},
    {"UsersMayTakeTheServiceOwnership",
     [](World& w) {
       // WO is the right to take ownership, 0x00080000. WD at the end is the trustee Everyone; in
       // the case above the same two letters stand in the rights field and mean the right to
       // rewrite the DACL, 0x00040000.
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;WO;;;WD)";
     },
     "service-security", Verdict::Fail, "take it over (0x00080000)"},
    {"UsersMayDeleteTheService",
     [](World& w) {
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;SD;;;AU)";
     },
     "service-security", Verdict::Fail, "take it over (0x00010000)"},
    {"UsersGetGenericWriteOnTheService",
     [](World& w) {
       // The generic right is written as a number, and the check must report it in that form: it
       // has to look for the generic bits themselves as well as for the specific rights they would
       // map to.
       w.Register(false).dacl_sddl =
           std::u16string(expected::kServiceDacl) + u"(A;;0x40000000;;;BU)";
     },
     "service-security", Verdict::Fail, "take it over (0x40000000)"},
    {"UsersGetGenericAllOnTheService",
     [](World& w) {
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;GA;;;BU)";
     },
     "service-security", Verdict::Fail, "take it over (0x10000000)"},
    {"UsersMayStopTheService",
     [](World& w) {
       // WP is the right to stop a service. Its holder can interrupt the service but not replace
       // it, so the DACL merely differs from the expected one and the verdict is a warning.
       w.Register(false).dacl_sddl = std::u16string(expected::kServiceDacl) + u"(A;;WP;;;IU)";
     },
     "service-security", Verdict::Warn, "differs from the one --install-service sets"},
    {"ServiceWithANullDacl", [](World& w) { w.Register(false).null_dacl = true; },
     "service-security", Verdict::Fail, "NULL DACL"},
    {"ServiceDaclWithoutTheInteractiveUsers",
     [](World& w) {
       // Here an entry is missing rather than added: without the interactive users' entry nobody
       // gains a right, so this is a difference to warn about and not a takeover.
       w.Register(false).dacl_sddl =
           u"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)";
     },
     "service-security", Verdict::Warn, "differs from the one --install-service sets"},
    {"ServiceWithAnEmptyDacl", [](World& w) { w.Register(false).dacl_sddl = u"D:"; },
     "service-security", Verdict::Warn, "empty"},
    {"PipeSquattedWhileTheServiceRuns", [](World& w) { w.Run("D", 6666); }, "pipe", Verdict::Fail,
     "served by pid 6666, not by the service (pid 7000): a squatter"},
    {"PipeAlsoServedByAnotherProcess",
     [](World& w) {
       // The service answers the request on the first connection, so that part looks healthy. The
       // other process is met on the second connection, the one for the DACL, which shows that the
       // server pid must be compared for both.
       w.Register(true);
       fake::AddListedProcess(kServicePid, u"quor-worker.exe");
       fake::AddListedProcess(6666, u"squatter.exe");
       w.request = w.OfferPipe("D", kServicePid);
       w.OfferPipe("", 6666);
     },
     "pipe", Verdict::Fail, "also served by pid 6666 (squatter.exe), beside the service"},
    {"PipeSquattedWhileTheServiceIsStopped",
     [](World& w) {
       // No call to Register here: the service stays stopped as Build left it, so a pipe of that
       // name cannot be its own, whatever its DACL says.
       fake::AddListedProcess(6666, u"squatter.exe");
       w.OfferPipe("", 6666);
     },
     "pipe", Verdict::Fail, "pid 6666 (squatter.exe) while the service is stopped"},
    {"PipeNameBusyWhileTheServiceIsStopped",
     [](World&) {
       // Error 231 is ERROR_PIPE_BUSY, and the name is not served until forever, so no connection
       // is made and no server pid can be read. The name's mere existence has to be enough for the
       // finding.
       fake::ServedPipe& name = fake::ServePipe(kServicePipeName);
       name.error_before = 231;
       name.served_at = fake::kForever;
     },
     "pipe", Verdict::Fail, "exists while the service is stopped"},
    {"PipeLetsUsersCreateInstances",
     [](World& w) {
       // Run has to come first, since it offers the pipe whose DACL is changed next. Compared with
       // the mask 0x12018b used below, 0x12019f also has the bits 0x4 and 0x10; on a pipe 0x4 is
       // the right to create further instances of it.
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019f;;;IU)");
     },
     "pipe", Verdict::Fail, "lets S-1-5-4"},
    {"PipeLetsUsersRewriteItsDacl",
     [](World& w) {
       // Leaves the mask 0x12018b for the interactive users, which is harmless by itself, and adds
       // a second entry with the right under test. The three cases from here on differ in that
       // added entry: WD, SD and WO in the rights field.
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)(A;;WD;;;WD)");
     },
     "pipe", Verdict::Fail, "take it over (0x00040000)"},
    {"PipeLetsUsersDeleteIt",
     [](World& w) {
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)(A;;SD;;;IU)");
     },
     "pipe", Verdict::Fail, "take it over (0x00010000)"},
    {"PipeLetsUsersTakeItsOwnership",
     [](World& w) {
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12018b;;;IU)(A;;WO;;;AU)");
     },
     "pipe", Verdict::Fail, "take it over (0x00080000)"},
    // The same ACEs, one of them inheritable: the listener never sets that.
    {"PipeDaclDiffersOnlyInAceFlags",
     [](World& w) {
       // OI and CI are inheritance flags. They leave the access to this pipe as it is, so the
       // check must not call it a takeover, yet it must compare the flags to notice the difference
       // at all.
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;OICI;0x12018b;;;IU)");
     },
     "pipe", Verdict::Warn, "differs from the one the service sets"},
    {"PipeGivesUsersGenericWrite",
     [](World& w) {
       // 0xC0000000 is generic read and generic write together. The reason names 0x40000000 alone:
       // the read half does not let its holder take anything over.
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle,
                           u"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0xC0000000;;;IU)");
     },
     "pipe", Verdict::Fail, "take it over (0x40000000)"},
    {"PipeWithAnotherHarmlessDacl",
     [](World& w) {
       // Takes the interactive users' entry away. Nobody can take the pipe over, so the verdict is
       // a warning that the DACL is not the one the service sets.
       w.Run();
       fake::SetHandleSddl(w.offered.back().handle, u"D:P(A;;GA;;;SY)(A;;GA;;;BA)");
     },
     "pipe", Verdict::Warn, "differs from the one the service sets"},
    {"ServiceServesThisTool", [](World& w) { w.Run(std::string("K\0\0\0\0\0\0", 7)); }, "pipe",
     Verdict::Fail, "carried out a firewall request from this tool"},
    {"ServiceClosesWithoutAnswer", [](World& w) { w.Run(""); }, "pipe", Verdict::Fail,
     "closed the pipe without an answer"},
    {"ServiceRunningButNoPipe", [](World& w) { w.Register(true); }, "pipe", Verdict::Fail,
     "cannot be opened within 3 s (error 2)"},
    {"OfflineAfterACrash",
     [](World& w) {
       // Marker and block together are the state the service itself leaves, and no worker is
       // listed. The service can lift this block, hence a warning; the next case has the block
       // without the marker and fails.
       SetMarker();
       w.netsh->SetAllPolicies("blockinbound,blockoutbound");
     },
     "kill-switch", Verdict::Warn, "while no tunnel runs: this computer is offline"},
    {"BlockedByAnotherProgram",
     [](World& w) { w.netsh->SetAllPolicies("blockinbound,blockoutbound"); }, "kill-switch",
     Verdict::Fail, "the service will refuse to lift it"},
    // The service lifts a block only for a DWORD marker of 1; any other value is no marker.
    {"BlockedWithAMarkerOfZero",
     [](World& w) {
       fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 0);
       w.netsh->SetAllPolicies("blockinbound,blockoutbound");
     },
     "kill-switch", Verdict::Fail, "the service will refuse to lift it"},
    {"BlockedWithAMarkerOfTwo",
     [](World& w) {
       fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 2);
       w.netsh->SetAllPolicies("blockinbound,blockoutbound");
     },
     "kill-switch", Verdict::Fail, "the service will refuse to lift it"},
    {"BlockedWithAMarkerOfAnotherType",
     [](World& w) {
       fake::SetRegistryString(kKillSwitchMarkerKey, kKillSwitchMarkerName, u"1");
       w.netsh->SetAllPolicies("blockinbound,blockoutbound");
     },
     "kill-switch", Verdict::Fail, "the service will refuse to lift it"},
    {"StaleMarker", [](World&) { SetMarker(); }, "kill-switch", Verdict::Warn, "stale marker"},
    {"PolicyTheKillSwitchDoesNotManage",
     [](World& w) { w.netsh->SetAllPolicies("allowinbound,allowoutbound"); }, "kill-switch",
     Verdict::Warn, "will not switch the kill switch on"},
    {"StagingFolderLeftBehind",
     [](World&) {
       // No worker or client is listed, so nothing can be using the folder and it counts as left
       // behind. The same folder is accepted in TheKillSwitchOfARunningTunnelIsOk, where both are
       // running.
       fake::AddFolder(std::u16string(fake::kResourcesFolder) +
                       u"\\.quor-geo-0123456789abcdef0123456789abcdef");
     },
     "leftovers", Verdict::Warn, "1 geo staging folder(s)"},
    {"WorkerWithoutAClient", [](World&) { fake::AddListedProcess(5000, u"quor-worker.exe"); },
     "leftovers", Verdict::Warn, "(pid 5000) running while no quor.exe runs"},
};

// The fault's name becomes part of the test's name, so names in the table must be unique and made
// of letters, digits or underscores; GoogleTest rejects others.
INSTANTIATE_TEST_SUITE_P(Planted, DoctorFaultTest, ::testing::ValuesIn(kFaults),
                         [](const auto& info) { return std::string(info.param.name); });

// Joins three states that are findings by themselves in the table above: a marked block, a worker
// process and a staging folder. With quor.exe listed beside the worker they are the normal marks
// of a tunnel in use, and both checks must stay OK.
TEST_F(DoctorTest, TheKillSwitchOfARunningTunnelIsOk) {
  SetMarker();
  world.netsh->SetAllPolicies("blockinbound,blockoutbound");
  fake::AddListedProcess(5000, u"quor-worker.exe");
  fake::AddListedProcess(5001, u"quor.exe");
  fake::AddFolder(std::u16string(fake::kResourcesFolder) +
                  u"\\.quor-geo-0123456789abcdef0123456789abcdef");
  std::vector<CheckResult> checks = WalkAll();
  EXPECT_EQ(Find(checks, "kill-switch").verdict, Verdict::Ok) << Summary(checks);
  EXPECT_EQ(Find(checks, "leftovers").verdict, Verdict::Ok) << Summary(checks);
}

// Any profile blocking outbound traffic is a block; only the one policy the service sets, with
// its marker, is a block the service lifts. Every other block keeps the computer offline until an
// administrator lifts it.
TEST_F(DoctorTest, EveryPolicyBlockingOutboundTrafficIsABlock) {
  const char* const kAllowing = "blockinbound,allowoutbound";
  const struct {
    // Holds either three policies or a single one that stands for the three profiles. The loop
    // below picks index 0 for a single entry and the profile's own index otherwise.
    std::vector<std::string> policies;  // domain, private, public
    bool marker;
    Verdict verdict;
    const char* reason;
  } kCases[] = {
      {{"allowinbound,blockoutbound"}, true, Verdict::Fail, "it will refuse to lift it"},
      {{"allowinbound,blockoutbound"}, false, Verdict::Fail, "service will refuse to lift it"},
      {{"blockinboundalways,blockoutbound"}, true, Verdict::Fail, "stays offline"},
      {{"blockinboundalways,blockoutbound"}, false, Verdict::Fail, "refuse to lift it"},
      {{"notconfigured,blockoutbound"}, false, Verdict::Fail, "refuse to lift it"},
      {{kAllowing, kAllowing, "allowinbound,blockoutbound"}, true, Verdict::Fail, "stays offline"},
      {{kAllowing, "blockinboundalways,blockoutbound", kAllowing},
       false,
       Verdict::Fail,
       "refuse to lift it"},
      // What the service itself sets and lifts: one profile is enough.
      {{kAllowing, kAllowing, "blockinbound,blockoutbound"},
       true,
       Verdict::Warn,
       "while no tunnel runs: this computer is offline"},
      {{kAllowing, kAllowing, "blockinbound,blockoutbound"},
       false,
       Verdict::Fail,
       "not by the service (no marker)"},
      // Not blocking: the service cannot switch the kill switch on, or a marker is stale.
      {{"allowinbound,allowoutbound"}, false, Verdict::Warn, "will not switch the kill switch on"},
      {{"blockinboundalways,allowoutbound"}, true, Verdict::Warn, "stale marker"},
      {{"blockinbound,notconfigured"}, false, Verdict::Warn, "will not switch"},
  };
  // The fake is not reset between cases, so each round must overwrite the three policies and the
  // marker in full.
  for (const auto& c : kCases) {
    std::string shown;
    for (int i = 0; i < 3; ++i) {
      world.netsh->state.policy[i] = c.policies[c.policies.size() == 1 ? 0 : i];
      shown += world.netsh->state.policy[i] + " ";
    }
    // A case without a marker writes 0 instead of deleting the value. That overwrites the 1 of an
    // earlier round, and by the rule tested in BlockedWithAMarkerOfZero it counts as no marker.
    fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, c.marker ? 1 : 0);
    std::vector<CheckResult> checks = WalkAll();
    const CheckResult& kill_switch = Find(checks, "kill-switch");
    EXPECT_EQ(kill_switch.verdict, c.verdict) << shown << c.marker << "\n" << Summary(checks);
    EXPECT_THAT(kill_switch.reason, HasSubstr(c.reason)) << shown << c.marker;
    // The service refuses to lift these blocks, so the fix must hand the administrator the netsh
    // command that does. The warnings are left out here since their fix is a different one.
    if (c.verdict == Verdict::Fail) {
      EXPECT_THAT(kill_switch.fix,
                  HasSubstr("an administrator runs: netsh advfirewall set allprofiles "
                            "firewallpolicy blockinbound,allowoutbound"))
          << shown;
    }
  }
}

// A block held for a worker whose client is gone: both checks say the computer is offline.
TEST_F(DoctorTest, ABlockHeldForAWorkerWithoutAClientIsOfflineInBothChecks) {
  SetMarker();
  world.netsh->SetAllPolicies("blockinbound,blockoutbound");
  // The worker alone, with no quor.exe: this turns the OK of a running tunnel into a finding.
  // Compared with OfflineAfterACrash there is still a process to end, which is why the fix names
  // its pid.
  fake::AddListedProcess(5000, u"quor-worker.exe");
  std::vector<CheckResult> checks = WalkAll();
  for (const char* id : {"kill-switch", "leftovers"}) {
    EXPECT_EQ(Find(checks, id).verdict, Verdict::Warn) << Summary(checks);
    EXPECT_THAT(Find(checks, id).reason, HasSubstr("this computer is offline")) << id;
    EXPECT_THAT(Find(checks, id).fix, HasSubstr("taskkill /f /pid 5000")) << id;
  }
}

// The doctor may run elevated: a worker, core library or folder above them that others could
// have replaced is never run.
TEST_F(DoctorTest, AnUntrustedWorkerOrCoreLibraryIsNotRun) {
  const std::u16string resources(fake::kResourcesFolder);
  // Two files that would be executed or loaded, the folder that holds them and two folders further
  // up. Write access to one of those folders could be enough to swap what lies below it, so the
  // worker must stay unlaunched in these cases too.
  for (const std::u16string& path :
       {resources + u"\\quor-worker.exe", resources + u"\\quorcore.dll", resources,
        std::u16string(u"C:\\Program Files\\QUOR\\app"),
        std::u16string(u"C:\\Program Files\\QUOR")}) {
    // The old DACL is put back right after the walk. Each round thus has a single untrusted
    // object, and the geoip.dat part after the loop starts from a healthy layout.
    auto before = fake::Node(path)->dacl;
    fake::Node(path)->dacl = WritableBy(fake::kUsers);
    world.identify_runs = 0;
    std::vector<CheckResult> checks = WalkAll();
    fake::Node(path)->dacl = before;
    EXPECT_EQ(world.identify_runs, 0) << Summary(checks);
    EXPECT_EQ(Find(checks, "installation").verdict, Verdict::Fail) << Summary(checks);
    // The core is not reported as broken, because nothing was tried: the failure belongs to the
    // installation check, and this one says why it stood aside.
    EXPECT_EQ(Find(checks, "core").verdict, Verdict::CannotCheck) << Summary(checks);
    EXPECT_THAT(Find(checks, "core").reason, HasSubstr("--identify not run"));
  }
  // geoip.dat is not what --identify runs.
  fake::Node(kGeoip)->dacl = WritableBy(fake::kUsers);
  world.identify_runs = 0;
  std::vector<CheckResult> checks = WalkAll();
  // The walk went on to launch the worker although the list is untrusted. Refusing on account of a
  // data file would hide the state of the core for no gain, since identification does not read it.
  EXPECT_EQ(world.identify_runs, 1);
  EXPECT_EQ(Find(checks, "core").verdict, Verdict::Ok) << Summary(checks);
}

// The folders above the installation are judged by the rule --check-install-dir applies (a
// drive root by its own set of rights): each untrusted one is named, and the worker is not run
// when one above the product folder could have been swapped meanwhile.
TEST_F(DoctorTest, FoldersAboveTheInstallationAreJudgedByTheAncestorsRule) {
  const struct {
    const char16_t* folder;
    std::string dacl;
    // Moves the client's folder away while the worker stays in the default resources folder. An
    // untrusted C:\Apps is then a finding of the installation check without being above the
    // worker.
    bool custom_install_dir;  // InstallDir C:\Apps\QUOR
    Verdict verdict;
    const char* reason;
  } kCases[] = {
      {u"C:\\Program Files", WritableBy(fake::kUsers), false, Verdict::Fail,
       "folder above the product folder C:\\Program Files: ACE 1 grants S-1-5-32-545"},
      {u"C:\\",
       fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                  fake::Allow(fake::kAuthenticatedUsers, fake::kFullControl)}),
       false, Verdict::Fail, "folder above the product folder C:\\: ACE 1 grants S-1-5-11"},
      // An ancestor may let users add folders (FILE_ADD_SUBDIRECTORY), never delete them.
      {u"C:\\Program Files",
       fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                  fake::Allow(fake::kUsers, 0x40)}),
       false, Verdict::Fail, "FILE_DELETE_CHILD"},
      {u"C:\\Apps", WritableBy(fake::kUsers), true, Verdict::Fail,
       "folder above the installation folder C:\\Apps: ACE 1 grants S-1-5-32-545"},
  };
  for (const auto& c : kCases) {
    fake::Reset();
    // A fresh World after the reset drops the old counters, script and pipes. Build must follow,
    // since the reset fake no longer has the layout, the service or the child behaviour.
    world = World{};
    world.Build();
    if (c.custom_install_dir) {
      fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", u"C:\\Apps\\QUOR");
      fake::AddFile(u"C:\\Apps\\QUOR\\quor.exe");
    }
    // Comes after the block above, since C:\Apps has no place in the fake until the client image
    // has been added there.
    fake::Node(c.folder)->dacl = c.dacl;
    std::vector<CheckResult> checks = WalkAll();
    const CheckResult& installation = Find(checks, "installation");
    EXPECT_EQ(installation.verdict, c.verdict) << Summary(checks);
    EXPECT_THAT(installation.reason, HasSubstr(c.reason)) << Summary(checks);
    EXPECT_THAT(installation.fix, HasSubstr("removes the rights of other accounts to change"));
    EXPECT_EQ(world.identify_runs, c.custom_install_dir ? 1 : 0) << Summary(checks);
  }
  // A healthy installation names each folder it judged above it.
  fake::Reset();
  world = World{};
  world.Build();
  std::vector<CheckResult> checks = WalkAll();
  // Folders that passed are named in the details too, so a reader of the report can see how far up
  // the check went. IsSupersetOf leaves room for the other details and sets no order.
  EXPECT_THAT(Find(checks, "installation").details,
              testing::IsSupersetOf({"folder above the product folder C:\\Program Files: trusted",
                                     "folder above the product folder C:\\: trusted"}));
}

// An individual administrator's account passes the trust rule, but its unelevated programs
// could change what it owns or may write: a WARN naming the account, with the fix.
TEST_F(DoctorTest, ALayoutObjectOfAnIndividualAccountIsAWarning) {
  const std::string alice = "S-1-5-21-1-2-3-1001";
  fake::AddAccount(fake::Sid(alice), u"PC", u"alice", os::kSidTypeUser);
  // The membership is what makes this a warning. As a member of Administrators the account passes
  // the trust rule; an owner outside that rule is a failure, as UntrustedClientImage shows for the
  // Users group.
  fake::AddMembership(u"PC\\alice", u"Administrators");
  const std::u16string core = std::u16string(fake::kResourcesFolder) + u"\\quorcore.dll";

  fake::Node(core)->owner = fake::Sid(alice);
  std::vector<CheckResult> checks = WalkAll();
  const CheckResult& owned = Find(checks, "installation");
  EXPECT_EQ(owned.verdict, Verdict::Warn) << Summary(checks);
  EXPECT_EQ(owned.reason, "resource file " + Utf8Text(core.c_str()) + ": owned by " + alice +
                              " (PC\\alice), an individual account rather than Administrators, "
                              "SYSTEM or TrustedInstaller, so programs running unelevated in that "
                              "account could change it");
  // The SID with a leading asterisk is how icacls takes an account by number, so the command works
  // whatever the group is called in the language of that Windows. S-1-5-32-544 is Administrators.
  EXPECT_EQ(owned.fix, "an administrator runs: icacls \"" + Utf8Text(core.c_str()) +
                           "\" /setowner *S-1-5-32-544");
  EXPECT_EQ(world.identify_runs, 1) << "the trust rule accepts it, so the worker still runs";

  // TrustedInstaller owns what Windows itself installs: never an individual account.
  fake::Node(core)->owner = fake::Sid(kTrustedInstaller);
  // This assignment replaces the elements that owned refers to, so owned must not be read from
  // here on. The later results are looked up anew for the same reason.
  checks = WalkAll();
  EXPECT_EQ(Find(checks, "installation").verdict, Verdict::Ok) << Summary(checks);

  // Restores the owner first, so the write access granted on the next line is the one remaining
  // oddity and the reason must speak of an ACE, not of ownership.
  fake::Node(core)->owner = fake::TrustedOwner();
  fake::Node(fake::kClientImage)->dacl = WritableBy(alice.c_str());
  checks = WalkAll();
  const CheckResult& writable = Find(checks, "installation");
  EXPECT_EQ(writable.verdict, Verdict::Warn) << Summary(checks);
  EXPECT_THAT(writable.reason, HasSubstr("quor.exe: writable through an ACE for " + alice +
                                         " (PC\\alice), an individual account"));
  EXPECT_THAT(writable.fix, HasSubstr("/remove:g *" + alice));
  for (const CheckResult& check : checks) {
    if (check.id != "installation") {
      EXPECT_EQ(check.verdict, Verdict::Ok) << Summary(checks);
    }
  }
}

// The client library and the worker's checks must find the same installation folder, also
// when the registry value is written with a trailing backslash or in another letter case.
TEST_F(DoctorTest, TheClientLibraryFindsTheFolderTheWorkerJudges) {
  // The same folder with a trailing backslash and in lower case. Windows treats both as the
  // product folder, so a comparison by plain text would wrongly take them for a custom
  // installation or refuse them.
  for (const char16_t* value : {u"C:\\Program Files\\QUOR\\", u"c:\\program files\\quor"}) {
    fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", value);
    std::vector<CheckResult> checks = WalkAll();
    EXPECT_EQ(Find(checks, "installation").verdict, Verdict::Ok) << Summary(checks);
  }
  // Now a folder that really is elsewhere. The client image must be judged at its new place, and
  // the reason must say that the registry value was used; with the value absent it starts with
  // "InstallDir absent" instead.
  fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", u"C:\\Apps\\QUOR");
  fake::AddFolder(u"C:\\Apps\\QUOR");
  fake::AddFile(u"C:\\Apps\\QUOR\\quor.exe");
  std::vector<CheckResult> checks = WalkAll();
  EXPECT_EQ(Find(checks, "installation").verdict, Verdict::Ok) << Summary(checks);
  EXPECT_THAT(Find(checks, "installation").details,
              testing::Contains("client image C:\\Apps\\QUOR\\quor.exe: trusted"));
  EXPECT_THAT(Find(checks, "installation").reason, testing::StartsWith("the registry value, "));
}

// A refused installation folder moves nothing else: the worker is still identified.
TEST_F(DoctorTest, ARefusedInstallDirLeavesTheOtherChecksStanding) {
  fake::SetRegistryString(u"SOFTWARE\\QUOR", u"InstallDir", u"C:\\Temp/QUOR");
  std::vector<CheckResult> checks = WalkAll();
  EXPECT_EQ(Find(checks, "installation").verdict, Verdict::Fail) << Summary(checks);
  EXPECT_THAT(Find(checks, "installation").reason, HasSubstr("not an acceptable local folder"));
  // The remaining checks do not depend on this value: the worker, the service and the rest are
  // looked for where the product folder puts them, so a bad value costs one check and not the
  // walk.
  for (const CheckResult& check : checks) {
    if (check.id != "installation") {
      EXPECT_EQ(check.verdict, Verdict::Ok) << Summary(checks);
    }
  }
}

// What a standard user cannot see is CANNOT CHECK, and the walk still ends with 0.
TEST_F(DoctorTest, AStandardUserGetsCannotCheckNeverAFailure) {
  // Two rights are withheld, one for each check: the query right hides the configuration that the
  // service check compares, and READ_CONTROL hides the DACL that service-security reads.
  world.Register(false).denied_access = os::kServiceQueryConfig | 0x00020000;  // READ_CONTROL
  std::vector<CheckResult> checks = WalkAll();
  EXPECT_EQ(Find(checks, "service").verdict, Verdict::CannotCheck) << Summary(checks);
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("needs administrator rights"));
  EXPECT_EQ(Find(checks, "service-security").verdict, Verdict::CannotCheck);
  for (const char* id : {"service", "service-security"}) {
    EXPECT_THAT(Find(checks, id).reason,
                HasSubstr("an administrator's run of quor-doctor checks it"))
        << Summary(checks);
  }
  for (const CheckResult& check : checks) {
    // rfind with position 0 can match at the start alone, so this tests for a prefix and skips
    // both "service" and "service-security".
    if (check.id.rfind("service", 0) != 0) {
      EXPECT_EQ(check.verdict, Verdict::Ok) << Summary(checks);
    }
  }
  // A check that could not look is not a finding, so this run still ends with the exit code of a
  // healthy one.
  EXPECT_EQ(ExitCodeFor(checks), kExitAllOk);
}

TEST_F(DoctorTest, WithoutTheServiceManagerEveryServiceCheckIsCannotCheck) {
  fake::FailAllCalls("OpenSCManagerW", 1722);  // RPC_S_SERVER_UNAVAILABLE
  std::vector<CheckResult> checks = WalkAll();
  // The pipe and leftovers checks are here because they need the service's state and pid: without
  // them a pipe's server cannot be told from a squatter, nor a worker of the service from an
  // orphan.
  for (const char* id : {"service", "service-security", "pipe", "leftovers"}) {
    EXPECT_EQ(Find(checks, id).verdict, Verdict::CannotCheck) << id << "\n" << Summary(checks);
  }
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("error 1722"));
  for (const CheckResult& check : checks) EXPECT_NE(check.verdict, Verdict::Fail);
}

TEST_F(DoctorTest, UnreadableSecurityOrMarkerIsCannotCheck) {
  fake::FailAllCalls("GetNamedSecurityInfoW", 5);
  ::quor::doctor::Walk walk;
  CheckResult installation = CheckInstallation(&walk);
  EXPECT_EQ(installation.verdict, Verdict::CannotCheck) << installation.reason;
  EXPECT_THAT(installation.reason, HasSubstr("needs administrator rights"));

  // Planted after CheckInstallation has returned, so that a registry read of that check cannot use
  // up the single failure. The first read of the kill-switch check then gets error 5, access
  // denied, and must not take the unreadable marker for an absent one.
  fake::FailCall("RegGetValueW", 1, 5);
  CheckResult kill_switch = CheckKillSwitch(&walk);
  EXPECT_EQ(kill_switch.verdict, Verdict::CannotCheck);
  EXPECT_THAT(kill_switch.reason, HasSubstr("KillSwitchBlock cannot be read (error 5)"));
}

TEST_F(DoctorTest, AHungServiceIsAFailureWithinTheReplyLimit) {
  world.Register(true);
  fake::AddListedProcess(kServicePid, u"quor-worker.exe");
  // Built by hand instead of with OfferPipe, which would close the peer after 50 ms. Here the peer
  // stays open and silent, so nothing but the reply limit can end the wait.
  fake::FakePipe silent = fake::MakePipe();  // connected, never answers, never closes
  fake::PipeIdentity identity;
  identity.server_end = false;
  identity.server_process_id = kServicePid;
  fake::SetPipeIdentity(silent.handle, identity);
  fake::OfferPipe(kServicePipeName, silent.handle);
  ::quor::doctor::Walk walk;
  // CheckPipe reads the walk but does not fill it in, so calling it alone means supplying what the
  // earlier checks would have found: the client and the service's known state and pid. The test
  // also destroys the client it created.
  ASSERT_EQ(QuorClientCreate(nullptr, &walk.client), QUOR_OK);
  walk.service_known = true;
  walk.service_state = kServiceRunning;
  walk.service_pid = kServicePid;
  uint64_t start = os::TickCount64();
  CheckResult pipe = CheckPipe(walk);
  QuorClientDestroy(walk.client);
  EXPECT_EQ(pipe.verdict, Verdict::Fail);
  EXPECT_THAT(pipe.reason, HasSubstr("did not answer within 3 s"));
  // Time is the fake's virtual clock, so the wait costs no real time and can be bounded closely.
  // The 100 ms are slack for steps around the wait itself.
  EXPECT_LE(os::TickCount64() - start, kPipeReplyLimitMs + 100);
}

// The DACL's own connection: when it cannot be opened the DACL is unseen, within the open bound.
TEST_F(DoctorTest, ASecondConnectionThatCannotOpenIsCannotCheckWithinItsBound) {
  world.Register(true);
  fake::AddListedProcess(kServicePid, u"quor-worker.exe");
  world.request = world.OfferPipe("D", kServicePid);  // the request's connection alone
  ::quor::doctor::Walk walk;
  ASSERT_EQ(QuorClientCreate(nullptr, &walk.client), QUOR_OK);
  walk.service_known = true;
  walk.service_state = kServiceRunning;
  walk.service_pid = kServicePid;
  // No further instance appears: every later open finds none.
  const uint64_t start = os::TickCount64();
  CheckResult pipe = CheckPipe(walk);
  const uint64_t took = os::TickCount64() - start;
  QuorClientDestroy(walk.client);
  // The request was answered properly, so this must not become a failure: the DACL was simply not
  // seen. Error 2 is the missing name, since the one instance offered is already in use.
  EXPECT_EQ(pipe.verdict, Verdict::CannotCheck) << pipe.reason;
  EXPECT_THAT(pipe.reason, HasSubstr("could not be opened again to read its DACL (error 2)"));
  // The lower bound shows that the check kept trying for the full open limit instead of giving up
  // at the first miss; the upper one shows that the limit also covers this second open.
  EXPECT_GE(took, kPipeOpenLimitMs);
  EXPECT_LE(took, kPipeOpenLimitMs + 200);
}

// A transition seen in passing is no service stuck in it: a pending state is read again for up
// to 2 s before it is a finding.
TEST_F(DoctorTest, APendingStateThatEndsWithinTheWaitIsOk) {
  fake::ServiceEntry& s = world.Register(false);
  s.state = 3;  // STOP_PENDING
  // The change comes 1500 ms on, inside the 2 s wait, so a later reading finds the service
  // stopped. The callback holds a reference to the fake's entry, so the service must not be
  // registered again before it has run.
  fake::At(fake::Now() + 1500, [&s] { s.state = 1; });
  ::quor::doctor::Walk walk;
  CheckInstallation(&walk);
  CheckResult service = CheckService(&walk);
  EXPECT_EQ(service.verdict, Verdict::Ok) << service.reason;
  // The settled state goes into the walk, not the pending one read first: the later checks decide
  // by it whether the service is meant to be serving its pipe.
  EXPECT_EQ(walk.service_state, kServiceStopped);
}

// A service stuck in a pending state is a finding within the 2 s wait, on the virtual clock,
// and its state line says how it last stopped.
TEST_F(DoctorTest, AStuckPendingStateIsAWarningWithinItsWait) {
  fake::ServiceEntry& s = world.Register(true);
  s.state = 2;  // START_PENDING, for good
  ::quor::doctor::Walk walk;
  const uint64_t start = os::TickCount64();
  CheckResult service = CheckService(&walk);
  const uint64_t took = os::TickCount64() - start;
  EXPECT_EQ(service.verdict, Verdict::Warn) << service.reason;
  EXPECT_THAT(service.reason, HasSubstr("START_PENDING for over 2 s"));
  // The check must wait out the whole 2 s before it reports, and may overrun by one poll interval
  // at most, since it reads the state between sleeps of that length.
  EXPECT_GE(took, kPendingStateWaitMs);
  EXPECT_LE(took, kPendingStateWaitMs + kPendingStatePollMs);
}

// How the service last stopped goes into its state line: the Win32 exit code, or the service's
// own code when the Win32 one says to read it.
TEST_F(DoctorTest, TheStateLineSaysHowTheServiceLastStopped) {
  const struct {
    uint32_t win32, service;
    const char* line;
  } kCases[] = {
      {0, 0, "state: STOPPED (normal for a demand-start service between tunnels)"},
      {1067, 0, "state: STOPPED; it last stopped with Win32 exit code 1067"},
      {1066, 3,
       "state: STOPPED; it last stopped with a service-specific error, code 3 (Win32 exit code "
       "1066)"},
  };
  for (const auto& c : kCases) {
    // Registering again gives a fresh stopped entry, so the codes of the previous case do not
    // linger. An earlier bad stop is information and not a finding, hence the OK verdict in all
    // three cases.
    fake::ServiceEntry& s = world.Register(false);
    s.win32_exit_code = c.win32;
    s.service_exit_code = c.service;
    std::vector<CheckResult> checks = WalkAll();
    EXPECT_EQ(Find(checks, "service").verdict, Verdict::Ok) << Summary(checks);
    EXPECT_THAT(Find(checks, "service").details, testing::Contains(c.line));
  }
}

// A second registration that runs the installed worker is a leftover, named as such by every
// check that meets it, with the commands that remove it; a service running another program is
// none of the doctor's business.
TEST_F(DoctorTest, ALeftoverRegistrationOfTheSameWorkerIsNamedAsSuch) {
  const std::u16string worker = std::u16string(fake::kResourcesFolder) + u"\\quor-worker.exe";
  // The explicit return type is needed: without it the lambda would return a copy, and changes
  // made through the result would miss the fake's entry. Calling it again sets the same old
  // registration up anew with another state or command line.
  auto old = [&](bool running, const std::u16string& command_line) -> fake::ServiceEntry& {
    fake::ServiceEntry& s = fake::AddService(u"QuorTunnelOld", running, 7100);
    s.command_line = command_line;
    s.start_type = 3;
    return s;
  };
  // An unrelated service that runs. It must stay out of the reasons, so that naming the leftover
  // depends on the program it starts and not on its being a second service.
  fake::AddService(u"Spooler", true, 900).command_line = u"C:\\Windows\\System32\\spoolsv.exe";

  old(false, u"\"" + worker + u"\" --service");
  std::vector<CheckResult> checks = WalkAll();
  EXPECT_EQ(Find(checks, "service").verdict, Verdict::Warn) << Summary(checks);
  EXPECT_THAT(Find(checks, "service").reason,
              HasSubstr("a second service registration, QuorTunnelOld, runs the same worker"));
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("; STOPPED): a leftover"));
  EXPECT_EQ(Find(checks, "service").fix,
            "an administrator removes the leftover registration: sc delete QuorTunnelOld");

  // Running, unquoted: its worker is no orphan.
  old(true, worker + u" --service");
  // By itself a listed worker without quor.exe is a finding, as WorkerWithoutAClient shows. Here
  // its pid, 7100, belongs to a registered service, and that is what keeps the leftovers check OK.
  fake::AddListedProcess(7100, u"quor-worker.exe");
  checks = WalkAll();
  EXPECT_THAT(Find(checks, "service").reason, HasSubstr("running, pid 7100"));
  EXPECT_EQ(Find(checks, "service").fix,
            "an administrator removes the leftover registration: sc stop QuorTunnelOld, then sc "
            "delete QuorTunnelOld");
  EXPECT_EQ(Find(checks, "leftovers").verdict, Verdict::Ok) << Summary(checks);

  // Serving the pipe while QuorTunnel is stopped: no squatter either.
  world.OfferPipe("", 7100);
  checks = WalkAll();
  EXPECT_EQ(Find(checks, "pipe").verdict, Verdict::Fail) << Summary(checks);
  EXPECT_THAT(Find(checks, "pipe").reason,
              HasSubstr("served by the leftover service registration QuorTunnelOld (pid 7100)"));
  EXPECT_THAT(Find(checks, "pipe").reason, testing::Not(HasSubstr("squatter")));
  EXPECT_THAT(Find(checks, "pipe").fix, HasSubstr("sc delete QuorTunnelOld"));

  // Another program whose path only begins like the worker's is not the worker.
  world.Release();
  // The quoted path is the worker's with ".bak" added, so a test for a common beginning would
  // match it. The comparison must cover the whole path up to the closing quote.
  old(false, u"\"" + worker + u".bak\" --service");
  checks = WalkAll();
  EXPECT_EQ(Find(checks, "service").verdict, Verdict::Ok) << Summary(checks);
}

// A client starting the service between the service check and the pipe check is no squatter.
TEST_F(DoctorTest, AServiceStartedMeanwhileIsNoSquatter) {
  ::quor::doctor::Walk walk;
  ASSERT_EQ(QuorClientCreate(nullptr, &walk.client), QUOR_OK);
  // The walk holds the state seen earlier, stopped, while the fake has moved on to running.
  // CheckPipe must therefore ask for the state again before it accuses the server of the pipe.
  walk.service_known = true;
  walk.service_state = kServiceStopped;
  world.Register(true);
  world.OfferPipe("", kServicePid);
  CheckResult pipe = CheckPipe(walk);
  QuorClientDestroy(walk.client);
  EXPECT_EQ(pipe.verdict, Verdict::Ok) << pipe.reason;
  EXPECT_THAT(pipe.details, testing::Contains(HasSubstr("the service started meanwhile")));
}

// Nor is it when the service it started is busy with that client.
TEST_F(DoctorTest, AServiceStartedMeanwhileAndBusyIsNoSquatter) {
  ::quor::doctor::Walk walk;
  ASSERT_EQ(QuorClientCreate(nullptr, &walk.client), QUOR_OK);
  walk.service_known = true;
  walk.service_state = kServiceStopped;
  world.Register(true);
  fake::ServedPipe& name = fake::ServePipe(kServicePipeName);
  // Busy for good, so no connection is made and there is no server pid to compare with the
  // service's. The verdict has to rest on asking for the service's state again.
  name.error_before = 231;
  name.served_at = fake::kForever;
  CheckResult pipe = CheckPipe(walk);
  QuorClientDestroy(walk.client);
  EXPECT_EQ(pipe.verdict, Verdict::Ok) << pipe.reason;
  EXPECT_THAT(pipe.details, testing::Contains(HasSubstr("the service started meanwhile")));
}

// Text shows controls escaped as the trail has them (quotes and backslashes as they are); JSON
// carries the text itself.
TEST(DoctorReportTest, TextAndJsonCarryTheSameFields) {
  CheckResult check;
  check.id = "installation";
  check.Note(Verdict::Fail, "C:\\x \"quoted\"\tend", "do\nthis");
  check.Detail("detail");
  check.Finish();
  const Report report = {{"1.2.3", "2026-01-02T03:04:05Z", std::nullopt, std::nullopt}, {check}};
  EXPECT_EQ(FormatText(report),
            "quor-doctor 1.2.3 at 2026-01-02T03:04:05Z on an unknown version of Windows; worker: "
            "not identified\n"
            "FAIL         installation: C:\\x \"quoted\"\\tend\n"
            "    fix: do\\nthis\n"
            "    detail\n"
            "summary: 1 checks: 0 OK, 0 WARN, 1 FAIL, 0 CANNOT CHECK\n");
  EXPECT_EQ(FormatJson(report),
            "{\"tool\":\"quor-doctor\",\"format\":1,\"tool_version\":\"1.2.3\","
            "\"generated_at\":\"2026-01-02T03:04:05Z\",\"os\":null,\"worker\":null,\"checks\":[{"
            "\"id\":\"installation\","
            "\"verdict\":\"FAIL\",\"reason\":\"C:\\\\x \\\"quoted\\\"\\u0009end\",\"fix\":"
            "\"do\\u000athis\",\"details\":[\"detail\"]}],\"summary\":{\"ok\":0,\"warn\":0,"
            "\"fail\":1,\"cannot_check\":0},\"exit_code\":1,\"events\":[]}\n");
}

// The JSON stays JSON whatever bytes the system hands over: well-formed UTF-8 passes as it is,
// every other byte becomes U+FFFD.
TEST(DoctorReportTest, JsonStringsAreAlwaysWellFormedUtf8) {
  const struct {
    const char* text;
    const char* json;
  } kCases[] = {
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"caf\xe9!", "caf\\ufffd!"},                // Latin-1, as a code page would give it
      {"\xff\xfe", "\\ufffd\\ufffd"},             // never in UTF-8
      {"\xc0\xaf", "\\ufffd\\ufffd"},             // overlong '/'
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},  // a surrogate
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},  // past U+10FFFF
      {"end\xe2\x82", "end\\ufffd\\ufffd"},                  // cut short
      {"\x80x", "\\ufffdx"},                                 // a lone continuation byte
  };
  for (const auto& c : kCases) {
    CheckResult check;
    check.id = "core";
    check.Detail(c.text);
    EXPECT_THAT(FormatJson({{}, {check}}),
                HasSubstr(std::string("\"details\":[\"") + c.json + "\"]"))
        << c.text;
  }
}

TEST_F(DoctorTest, AVersionTextInAnotherEncodingStillGivesJson) {
  // The single byte 0xe9 followed by a line end is no UTF-8 character. It reaches the JSON by two
  // ways, the core check's reason and the header's worker field, and both must be repaired.
  world.identify = {fake::Write("QUOR-WORKER/1 Test core caf\xe9\r\n"), fake::Exit(0)};
  Report report = RunAllChecks();
  EXPECT_THAT(FormatJson(report), HasSubstr("\"reason\":\"QUOR-WORKER/1 Test core caf\\ufffd;"));
  EXPECT_THAT(FormatJson(report), HasSubstr("\"worker\":\"QUOR-WORKER/1 Test core caf\\ufffd\""));
}

TEST(DoctorReportTest, TheFirstOfTheWorstFindingsIsTheReason) {
  CheckResult check;
  // The notes come in an order where neither the first nor the last is the right answer. FAIL
  // outranks WARN, and of two failures the earlier supplies both the reason and the fix.
  check.Note(Verdict::Warn, "first warning", "fix one");
  check.Note(Verdict::Fail, "the failure", "fix two");
  check.Note(Verdict::Fail, "a later failure", "fix three");
  check.Note(Verdict::CannotCheck, "unseen");
  // The text given here is for a check without findings; after the notes above it must not replace
  // the reason. The four notes remain as details, so the findings that lost are still reported.
  check.Conclude("all fine");
  EXPECT_EQ(check.verdict, Verdict::Fail);
  EXPECT_EQ(check.reason, "the failure");
  EXPECT_EQ(check.fix, "fix two");
  EXPECT_EQ(check.details.size(), 4u);
}

// A report pasted into a ticket says which tool, when, on which Windows and about which worker,
// in both outputs.
TEST_F(DoctorTest, TheReportSaysWhatAndWhen) {
  // Fixed time and version make the first line of the report exact. The project version comes from
  // the build, so the expectations join it in instead of spelling it out.
  fake::SetUtcTime({2027, 1, 2, 3, 4, 5});
  fake::SetWindowsVersion({10, 0, 22631});
  Report report = RunAllChecks();
  EXPECT_EQ(report.header.tool_version, QUOR_PROJECT_VERSION);
  std::string text = FormatText(report);
  EXPECT_EQ(text.substr(0, text.find('\n')),
            std::string("quor-doctor ") + QUOR_PROJECT_VERSION +
                " at 2027-01-02T03:04:05Z on Windows 10.0 build 22631; worker: QUOR-WORKER/1 "
                "Test core 1.0");
  EXPECT_THAT(FormatJson(report),
              HasSubstr(std::string("\"tool_version\":\"") + QUOR_PROJECT_VERSION +
                        "\",\"generated_at\":\"2027-01-02T03:04:05Z\",\"os\":\"Windows 10.0 "
                        "build 22631\",\"worker\":\"QUOR-WORKER/1 Test core 1.0\","));

  // A worker that was not run, or did not identify itself, and a version that cannot be read
  // are null, never a guess.
  world.identify = {fake::Exit(69)};
  // Both sources are made to fail together, and the fields must be empty rather than filled with
  // an error text. The two outputs then show it in their own way: null in JSON, words in the text
  // form.
  fake::FailAllCalls("RtlGetVersion", 87);
  report = RunAllChecks();
  EXPECT_FALSE(report.header.os.has_value());
  EXPECT_FALSE(report.header.worker.has_value());
  EXPECT_THAT(FormatJson(report), HasSubstr("\"os\":null,\"worker\":null,"));
  EXPECT_THAT(FormatText(report),
              testing::StartsWith(std::string("quor-doctor ") + QUOR_PROJECT_VERSION +
                                  " at 2027-01-02T03:04:05Z on an unknown "
                                  "version of Windows; worker: not "
                                  "identified\n"));
}

// Before its first seam call of any other kind the tool restricts the DLL search to System32;
// when it cannot, it runs nothing.
TEST_F(DoctorTest, TheDllSearchIsRestrictedToSystem32BeforeAnythingElse) {
  EXPECT_EQ(RunDoctor({}), kExitAllOk);
  // Asserted because front() on an empty log would be undefined behaviour. The log holds the calls
  // in order, so its first entry shows that nothing else came before the restriction.
  ASSERT_FALSE(fake::CallLog().empty());
  EXPECT_EQ(fake::CallLog().front(), "SetDefaultDllDirectories");
  EXPECT_EQ(fake::DllLoads().default_directory_flags, std::vector<uint32_t>{0x800});

  fake::Reset();
  world = World{};
  world.Build();
  fake::FailCall("SetDefaultDllDirectories", 1, 87);
  // The baseline is taken after Build, so calls made while setting up do not count. One more call
  // is then the failed one itself, which proves that nothing followed it.
  const std::size_t calls = fake::CallLog().size();
  EXPECT_EQ(RunDoctor({"--json"}), kExitCannotRun);
  EXPECT_EQ(fake::CallLog().size(), calls + 1) << "ran on after the failure";
  EXPECT_EQ(fake::StdoutText(), "");
  EXPECT_THAT(fake::StderrText(), HasSubstr("cannot be restricted to System32"));
  EXPECT_EQ(world.identify_runs, 0);
}

TEST_F(DoctorTest, UnknownArgumentsAreExitCodeTwo) {
  EXPECT_EQ(RunDoctor({"--verbose"}), kExitCannotRun);
  // The usage goes to the error stream and the output stays empty, so a program reading the JSON
  // from standard output gets nothing instead of something it cannot parse.
  EXPECT_EQ(fake::StderrText(), "usage: quor-doctor [--json] [--bundle FILE]\n");
  EXPECT_EQ(fake::StdoutText(), "");
}

// Every seam call of a healthy walk with the service running, failed in turn: nothing leaks,
// nothing hangs, and every check still says something.
TEST(DoctorSweepTest, EveryFailingCallLeavesNothingBehind) {
  World* world = nullptr;
  std::size_t swept = fake::SweepFaults<std::vector<CheckResult>>(
      [&world] {
        // Static because the child behaviour installed by Build points to this object, which must
        // outlive the lambda that made it. The assignment on the next line gives each run a clean
        // World at the same address.
        static World w;
        w = World{};
        world = &w;
        w.Build();
        // The running service is swept because it takes the longer way through the pipe check,
        // with a request, a reply and a second connection.
        w.Run();
        std::vector<CheckResult> checks = RunAllChecks().checks;
        // A failed call may stop the walk before it opens the pipes, so the offers left over are
        // closed here, inside the run, where they would otherwise look like a leak of the
        // doctor's.
        w.Release();
        return checks;
      },
      [](const std::vector<CheckResult>& checks, const fake::Fault* fault) {
        ASSERT_EQ(checks.size(), 8u);
        for (const CheckResult& check : checks) {
          EXPECT_FALSE(check.reason.empty()) << check.id;
          // The run without a fault must be healthy throughout. With a fault the verdicts are
          // free, but no check may lose its reason.
          if (fault == nullptr) {
            EXPECT_EQ(check.verdict, Verdict::Ok) << check.id << ": " << check.reason;
          }
        }
        EXPECT_EQ(fake::OpenScHandleCount(), 0);
      });
  fake::ReportSwept("doctor", swept);
  (void)world;
}

// The events check and the bundle: the service's trail as the doctor reads it.
const std::u16string kData = std::u16string(fake::kProductFolder) + u"\\data";
const std::u16string kEvents = kData + u"\\events.log";

// The trail as the service keeps it: the folder and its files for SYSTEM and Administrators
// alone.
std::string PrivateDacl() {
  return fake::Acl({fake::Allow(fake::kLocalSystem, fake::kFullControl, 0x3),
                    fake::Allow(fake::kAdministrators, fake::kFullControl, 0x3)});
}
fake::FileNode& AddTrailFolder() {
  // Returned by reference so that a case can go on to change one property, such as the owner,
  // while the rest stays as the service would leave it.
  fake::FileNode& data = fake::AddFolder(kData);
  data.dacl = PrivateDacl();
  return data;
}
void SetTrailFile(const std::u16string& path, const std::string& text) {
  // The folder is created just when there is none, so a folder planted earlier with another DACL
  // keeps it. The file's own DACL is set to the private one on each call, so a case that wants
  // another must change it afterwards.
  if (fake::Node(kData) == nullptr) AddTrailFolder();
  fake::SetFileContent(path, text);
  fake::Node(path)->dacl = PrivateDacl();
}

std::string TrailLines(int first, int count, const std::string& event = "note") {
  std::string text;
  // The lines differ in n alone, which makes n the position in the trail: with first 10 and count
  // 30 it runs from 10 to 39. Tests use it to tell which lines were kept and where a cut fell.
  for (int i = first; i < first + count; ++i) {
    text += "2026-01-02T03:04:05.000Z " + event + " n=" + std::to_string(i) + "\n";
  }
  return text;
}

TEST_F(DoctorTest, EventsShowTheLastTwentyAndWarnOfTheLastWorkersError) {
  AddTrailFolder();
  SetTrailFile(kData + u"\\events.1.log", TrailLines(0, 10));
  SetTrailFile(kEvents, TrailLines(10, 30) +
                            "2026-01-02T03:04:06.000Z worker-end pid=9 exit=70 ran_ms=5 "
                            "error=\"QUOR worker: core startup failed: bad\"\n"
                            "2026-01-02T03:04:07.000Z service-st");  // being written
  std::vector<std::string> lines;
  CheckResult check = CheckEvents(&lines);
  // 10 lines from the older file, 30 from the current one and the worker's end make 41. The last
  // line has no line feed yet and is left out.
  EXPECT_EQ(lines.size(), 41u) << "both files, the torn line left out";
  EXPECT_EQ(check.verdict, Verdict::Warn);
  EXPECT_EQ(
      check.reason,
      "the last tunnel worker ended with exit code 70: QUOR worker: core startup failed: bad");
  ASSERT_EQ(check.details.size(), 21u) << "20 events and the finding";
  // The last 20 of the 41 lines start at index 21, and since the older file is read first, that
  // line has n=21. The finding follows as the 21st detail.
  EXPECT_EQ(check.details[0], "2026-01-02T03:04:05.000Z note n=21");

  // A later worker that ended well clears the warning.
  SetTrailFile(kEvents, *fake::FileContent(kEvents) + "rvice-start\n" +
                            "2026-01-02T03:04:08.000Z worker-end pid=10 exit=0 ran_ms=9\n");
  check = CheckEvents(&lines);
  check.Finish();
  EXPECT_EQ(check.verdict, Verdict::Ok) << check.reason;
  // The unfinished line is now complete and one more worker's end follows it, which makes 41 + 2 =
  // 43. The last 20 therefore begin with n=23, as the JSON below shows.
  EXPECT_EQ(check.reason, "43 events, the last 20 below");

  Report report;
  report.event_lines = lines;
  std::string json = FormatJson(report);
  EXPECT_THAT(json, HasSubstr(",\"events\":[{\"time\":\"2026-01-02T03:04:05.000Z\",\"event\":"
                              "\"note\",\"fields\":{\"n\":\"23\"}},"));
  EXPECT_THAT(json, HasSubstr("{\"time\":\"2026-01-02T03:04:08.000Z\",\"event\":\"worker-end\","
                              "\"fields\":{\"pid\":\"10\",\"exit\":\"0\",\"ran_ms\":\"9\"}}]}\n"));
}

// A worker's error is outside text: a line break in it must not forge a verdict line or the
// summary in the text report.
TEST_F(DoctorTest, AWorkersErrorForgesNoLineOfTheTextReport) {
  AddTrailFolder();
  // The line breaks are written into the trail as a backslash and an n, so for the trail this is
  // one line. The reader may turn them back into real breaks, which is why the text report has to
  // escape them again.
  SetTrailFile(kEvents,
               "2026-01-02T03:04:06.000Z worker-end pid=9 exit=70 error=\"bad\\n"
               "OK           events: all fine\\nsummary: 8 checks: 8 OK\"\n");
  EXPECT_EQ(RunDoctor({}), kExitFindings);
  std::vector<std::string> lines;
  std::string text = fake::StdoutText();
  // Splits the output as a reader would, at real line feeds. A break let through from the worker's
  // error would make additional lines here, and the expectations below would see the forged ones.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  EXPECT_THAT(lines, testing::Contains(
                         "WARN         events: the last tunnel worker ended with exit code 70: "
                         "bad\\nOK           events: all fine\\nsummary: 8 checks: 8 OK"));
  // Exactly one line may start with the summary's prefix. The forged text does contain that word,
  // but in the middle of the warning's line.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.rfind("summary:", 0) == 0; }),
            1);
  EXPECT_THAT(lines, testing::Not(testing::Contains(testing::StartsWith("OK           events"))));
}

TEST_F(DoctorTest, AnUntrustedTrailFailsNamedWithTheFixAndAClosedOneCannotBeChecked) {
  struct Case {
    const char* name;
    std::function<void()> plant;
    Verdict verdict;
    std::string reason;
  } cases[] = {
      {"no trail yet", [] {}, Verdict::Ok,
       "no trail yet: the service has not run since it was installed"},
      {"data writable by Users",
       [] { fake::AddFolder(kData).dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)}); },
       Verdict::Fail,
       "the data folder C:\\Program Files\\QUOR\\data is not trusted (ACE 0 grants "
       "S-1-5-32-545 (BUILTIN\\Users) FILE_WRITE_DATA|FILE_APPEND_DATA|FILE_WRITE_ATTRIBUTES|"
       "DELETE (0x00010106)): the service keeps no trail there"},
      {"data that Users may read (made by hand, say)",
       [] {
         // Users can merely read here, yet the folder is refused: the trail is meant for SYSTEM
         // and Administrators alone, so its rule is stricter than the one for the program's files.
         fake::AddFolder(kData).dacl =
             fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl, 0x3),
                        fake::Allow(fake::kUsers, fake::kReadAndExecute, 0x3)});
         SetTrailFile(kEvents, TrailLines(0, 1));
       },
       Verdict::Fail,
       "the data folder C:\\Program Files\\QUOR\\data is not trusted (ACE 1 grants S-1-5-32-545 "
       "(BUILTIN\\Users) FILE_READ_DATA (0x00000001)): the service keeps no trail there"},
      {"a trail file that Users may read",
       [] {
         SetTrailFile(kEvents, TrailLines(0, 1));
         // Has to come after SetTrailFile, which would overwrite it. The DACL put here is good
         // enough for installed files but not for the private trail.
         fake::Node(kEvents)->dacl = fake::TrustedDacl();
       },
       Verdict::Fail, ""},
      {"data a junction",
       [] {
         // The target exists, so following the junction would succeed and find an ordinary folder.
         // The refusal must come from the data folder being a reparse point and not from a failed
         // open.
         fake::AddFolder(u"C:\\Users\\u\\trap");
         fake::AddJunction(kData, u"C:\\Users\\u\\trap");
       },
       Verdict::Fail,
       "the data folder C:\\Program Files\\QUOR\\data is not trusted (reparse point (tag "
       "0xa0000003)): the service keeps no trail there"},
      {"the file writable by Everyone",
       [] {
         SetTrailFile(kEvents, TrailLines(0, 1));
         fake::Node(kEvents)->dacl = fake::Acl({fake::Allow(fake::kEveryone, 0x1301ff)});
       },
       Verdict::Fail, ""},
      {"events.1.log writable by Everyone",
       [] {
         SetTrailFile(kEvents, TrailLines(0, 1));
         // The current file is in order and just the older one is open to others. One such file
         // condemns the trail: the lines must stay empty, not fall back to the events of the good
         // file.
         fake::SetFileContent(kData + u"\\events.1.log", TrailLines(0, 1, "planted"));
         fake::Node(kData + u"\\events.1.log")->dacl =
             fake::Acl({fake::Allow(fake::kEveryone, 0x1301ff)});
       },
       Verdict::Fail, ""},
      {"data owned by an administrator's own account",
       [] {
         fake::AddAccount(fake::Sid("S-1-5-21-1-2-3-1001"), u"PC", u"alice", os::kSidTypeUser);
         fake::AddMembership(u"PC\\alice", u"Administrators");
         // A member of Administrators passes the trust rule, so the trail is still read and the
         // verdict is a warning, by the same distinction as for the layout's files.
         AddTrailFolder().owner = fake::Sid("S-1-5-21-1-2-3-1001");
         SetTrailFile(kEvents, TrailLines(0, 1));
       },
       Verdict::Warn,
       "the data folder: owned by S-1-5-21-1-2-3-1001 (PC\\alice), an individual account rather "
       "than Administrators, SYSTEM or TrustedInstaller, so programs running unelevated in that "
       "account could change it"},
      {"a reader the DACL keeps out",
       [] {
         SetTrailFile(kEvents, TrailLines(0, 1));
         // Error 5 is access denied. What the reader may not see is reported as unchecked, and the
         // advice is to run as an administrator rather than to delete the folder.
         fake::FailAllCalls("GetNamedSecurityInfoW", 5);
       },
       Verdict::CannotCheck,
       "only administrators may read the trail: an administrator's run shows them"},
      {"a file this reader may not open",
       [] {
         SetTrailFile(kEvents, TrailLines(0, 1));
         fake::FailAllCalls("CreateFileW", 5);
       },
       Verdict::CannotCheck,
       "only administrators may read the trail: an administrator's run shows them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the layout is built again, since CheckEvents is called directly and no service, pipe or
    // child process takes part.
    fake::Reset();
    fake::AddInstalledLayout();
    c.plant();
    std::vector<std::string> lines;
    CheckResult check = CheckEvents(&lines);
    EXPECT_EQ(check.verdict, c.verdict) << check.reason;
    // The cases about a single file give no reason text, so for them the verdict, the fix and the
    // empty list of lines are what is tested.
    if (!c.reason.empty()) {
      EXPECT_EQ(check.reason, c.reason);
    }
    if (c.verdict == Verdict::Fail) {
      EXPECT_THAT(check.fix,
                  HasSubstr("as an administrator, delete C:\\Program Files\\QUOR\\data"));
      EXPECT_TRUE(lines.empty()) << "nothing read through an untrusted place";
    }
  }
}

TEST_F(DoctorTest, TheBundleIsOneNewFileWithTheReportTheLastThousandEventsAndTheVersions) {
  AddTrailFolder();
  // The lines run from n=0 to n=1199, so the last 1000 begin at 1200 - 1000 = 200.
  SetTrailFile(kEvents, TrailLines(0, 1200));
  fake::AddFolder(u"C:\\Users\\u");
  const std::u16string bundle = u"C:\\Users\\u\\bundle.json";
  EXPECT_EQ(RunDoctor({"--bundle", "C:\\Users\\u\\bundle.json"}), kExitAllOk);
  EXPECT_THAT(fake::StdoutText(), HasSubstr("\nbundle: written to C:\\Users\\u\\bundle.json\n"));
  std::optional<std::string> written = fake::FileContent(bundle);
  ASSERT_TRUE(written);
  EXPECT_THAT(*written, testing::StartsWith("{\"tool\":\"quor-doctor\",\"bundle\":1,"
                                            "\"versions\":{\"tool\":\"" QUOR_PROJECT_VERSION
                                            "\",\"worker\":"));
  EXPECT_THAT(*written, HasSubstr(",\"report\":{\"tool\":\"quor-doctor\",\"format\":1,"));
  EXPECT_THAT(*written, HasSubstr("\"id\":\"events\""));
  // The last 1000 of the 1200, in order.
  EXPECT_THAT(*written, HasSubstr("]},\"events\":[{\"time\":\"2026-01-02T03:04:05.000Z\","
                                  "\"event\":\"note\",\"fields\":{\"n\":\"200\"}},"));
  EXPECT_THAT(*written, testing::EndsWith("\"fields\":{\"n\":\"1199\"}}]}\n"));
  // The closing and opening quotes belong to the search: without them the 199 within 1199, which
  // is rightly there, would match.
  EXPECT_EQ(written->find("\"n\":\"199\""), std::string::npos);

  // A file already there (or a link someone planted) is never written through.
  fake::SetFileContent(bundle, "someone else's");
  EXPECT_EQ(RunDoctor({"--bundle", "C:\\Users\\u\\bundle.json"}), kExitCannotRun);
  EXPECT_EQ(*fake::FileContent(bundle), "someone else's");
  EXPECT_THAT(fake::StderrText(),
              HasSubstr("quor-doctor: the bundle cannot be written to C:\\Users\\u\\bundle.json "
                        "(error 80)\n"));
  // An option without its value, with an empty value and given twice. These are refused as wrong
  // usage instead of one of the two names being picked.
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"--bundle"}, std::vector<std::string>{"--bundle", ""},
        std::vector<std::string>{"--bundle", "a", "--bundle", "b"}}) {
    EXPECT_EQ(RunDoctor(bad), kExitCannotRun);
  }
}

// Without the source, or with one that names another file, the Event Log shows the service's
// events without (or with the wrong) messages.
TEST_F(DoctorTest, TheEventSourceMustNameTheInstalledWorker) {
  const std::string worker = "C:\\Program Files\\QUOR\\app\\resources\\bin\\quor-worker.exe";
  struct Case {
    const char* name;
    std::function<void()> plant;
    Verdict verdict;
    std::string reason;
  } cases[] = {
      {"registered, in another letter case",
       [] {
         // Windows compares paths without regard to letter case, so the check must too: a
         // registration that differs just in case works and is no finding.
         World::RegisterEventSource(
             u"c:\\program files\\quor\\APP\\resources\\bin\\quor-worker.exe");
       },
       Verdict::Ok, "no trail yet: the service has not run since it was installed"},
      {"missing", [] { os::RegDeleteKeyTree(kEventSourceKey); }, Verdict::Warn,
       "the event source QuorTunnel is not registered: the Windows Event Log shows the service's "
       "events without their messages"},
      {"another file", [] { World::RegisterEventSource(u"C:\\Users\\u\\quor-worker.exe"); },
       Verdict::Warn,
       "the event source QuorTunnel names \"C:\\Users\\u\\quor-worker.exe\" as its message file "
       "instead of " +
           worker},
      {"not text", [] { fake::SetRegistryDword(kEventSourceKey, kEventMessageFileValue, 1); },
       Verdict::Warn,
       "the event source QuorTunnel names no usable path as its message file instead of " + worker},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    world = World{};
    world.Build();
    // Build has registered the correct source, so the plant removes or overwrites it. The full
    // walk then shows that the source is judged within the events check, also when there is no
    // trail yet.
    c.plant();
    std::vector<CheckResult> checks = WalkAll();
    const CheckResult& events = Find(checks, "events");
    EXPECT_EQ(events.verdict, c.verdict) << Summary(checks);
    if (!c.reason.empty()) {
      EXPECT_EQ(events.reason, c.reason);
    }
    if (c.verdict == Verdict::Warn) {
      // One command mends the three kinds of bad source, since installing the service registers
      // the source as well.
      EXPECT_EQ(events.fix, "an administrator runs \"" + worker + "\" --install-service");
    }
    world.Release();
  }
}

// The bundle lands only where it was asked for: an elevated run never writes through a link on
// the way, nor into a folder others may change unless the one running it owns it.
TEST_F(DoctorTest, TheBundleIsWrittenOnlyWhereItWasAskedFor) {
  const std::string alice = "S-1-5-21-1-2-3-1001";
  // The place where a file would appear if a write went through the planted junctions, which lead
  // to the product folder. The loop checks after every case that nothing is there.
  const std::u16string kTarget = u"C:\\Program Files\\QUOR\\bundle.json";
  // Used by two cases that differ in the elevated flag alone, so their opposite outcomes show that
  // the folder rule applies to elevated runs.
  const auto shared = [] {
    fake::AddFolder(u"C:\\Shared").dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
  };
  struct Case {
    const char* name;
    bool elevated;
    std::function<void()> plant;
    const char* asked;
    std::u16string lands;  // where the file is afterwards; empty: nowhere
    std::string failure;   // empty when written
  } cases[] = {
      {"a junction she made above the name", true,
       [&] {
         fake::AddFolder(u"C:\\Users\\alice");
         // The junction belongs to the user who runs the tool, so owning the last folder is not
         // enough by itself: a reparse point is refused even when it is one's own.
         fake::AddJunction(u"C:\\Users\\alice\\Desktop", fake::kProductFolder).owner =
             fake::Sid(alice);
       },
       "C:\\Users\\alice\\Desktop\\bundle.json", u"",
       "quor-doctor: the bundle is not written to C:\\Users\\alice\\Desktop\\bundle.json: an "
       "elevated run writes only into a folder the trust rule accepts or that you own, and "
       "C:\\Users\\alice\\Desktop is neither (reparse point (tag 0xa0000003))\n"},
      {"her folder swapped for a junction after it was judged", true,
       [&] {
         fake::AddFolder(u"C:\\Users\\alice\\Desktop").owner = fake::Sid(alice);
         // Simulates a swap between judging and writing: the folder is a real one when it is
         // judged, and becomes a junction at the moment the file is opened. The earlier check
         // cannot notice, so the path of the opened file must be compared with the one asked for,
         // and the file deleted when they differ.
         fake::SetCallObserver([](const std::string& call) {
           if (call != "CreateFileW") return;
           fake::RemoveNode(u"C:\\Users\\alice\\Desktop");
           fake::AddJunction(u"C:\\Users\\alice\\Desktop", fake::kProductFolder);
         });
       },
       "C:\\Users\\alice\\Desktop\\bundle.json", u"",
       "quor-doctor: the bundle is not written to C:\\Users\\alice\\Desktop\\bundle.json: the "
       "path leads to \\\\?\\C:\\Program Files\\QUOR\\bundle.json (a link on the way); the "
       "file made there is deleted\n"},
      {"a folder Users may change, elevated", true, shared, "C:\\Shared\\bundle.json", u"",
       "quor-doctor: the bundle is not written to C:\\Shared\\bundle.json: an elevated run writes "
       "only into a folder the trust rule accepts or that you own, and C:\\Shared is neither (ACE "
       "0 grants S-1-5-32-545 (BUILTIN\\Users) FILE_WRITE_DATA|FILE_APPEND_DATA|"
       "FILE_WRITE_ATTRIBUTES|DELETE (0x00010106))\n"},
      {"the same, unelevated: her own rights write it", false, shared, "C:\\Shared\\bundle.json",
       u"C:\\Shared\\bundle.json", ""},
      {"a folder others may change that she owns", true,
       [&] {
         fake::FileNode& mine = fake::AddFolder(u"C:\\Users\\alice\\Desktop");
         mine.owner = fake::Sid(alice);
         // Users may change this folder exactly as in the shared cases, and the run is elevated as
         // well. Ownership is the one difference, and it is enough to allow the write.
         mine.dacl = fake::Acl({fake::Allow(fake::kUsers, fake::kModify)});
       },
       "C:\\Users\\alice\\Desktop\\bundle.json", u"C:\\Users\\alice\\Desktop\\bundle.json", ""},
      {"a relative name", true,
       [] {
         fake::AddFolder(u"C:\\Work");
         // The bare name has no folder to judge until it is joined to the current one, so the rule
         // is applied to C:\Work and the file must land there.
         os::SetCurrentFolder(u"C:\\Work");
       },
       "bundle.json", u"C:\\Work\\bundle.json", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::Reset();
    fake::AddInstalledLayout();
    fake::AddAccount(fake::Sid(alice), u"PC", u"alice", os::kSidTypeUser);
    fake::OwnToken token;
    token.user_sid = fake::Sid(alice);
    // The token has to be in place before the write: it decides both whether the folder rule
    // applies and whose SID counts as the owner's.
    token.elevated = c.elevated ? 1 : 0;
    fake::SetOwnToken(token);
    c.plant();
    std::string failure;
    EXPECT_EQ(WriteBundleFile(c.asked, "{}\n", &failure), c.failure.empty());
    EXPECT_EQ(failure, c.failure);
    // Removes the swap before the next case, since the observer would otherwise fire at that
    // case's first CreateFileW and plant a junction there.
    fake::SetCallObserver(nullptr);
    EXPECT_EQ(fake::FileContent(kTarget), std::nullopt) << "nothing through the link";
    if (!c.lands.empty()) {
      EXPECT_EQ(fake::FileContent(c.lands), "{}\n");
    }
  }
}

// Whichever call fails, the bundle is whole where it was asked for or is nowhere.
TEST(DoctorSweepTest, ABundleIsWholeWhereAskedOrNowhere) {
  const std::u16string kAsked = u"C:\\Users\\u\\bundle.json";
  std::size_t swept = fake::SweepFaults<bool>(
      [] {
        fake::AddFolder(u"C:\\Users\\u");
        std::string failure;
        bool written = WriteBundleFile("C:\\Users\\u\\bundle.json", "the bundle", &failure);
        // The result and the message must agree in every run: written with no message, or not
        // written with one. A silent failure is caught here whichever call failed.
        EXPECT_NE(written, !failure.empty());
        return written;
      },
      [&](bool written, const fake::Fault* fault) {
        if (fault == nullptr) {
          EXPECT_TRUE(written);
        }
        // Compares the complete content, so a file cut short by a failed write counts as an error
        // just as a file left behind after a reported failure does.
        EXPECT_EQ(fake::FileContent(kAsked),
                  written ? std::optional<std::string>("the bundle") : std::nullopt);
      });
  // Guards the sweep itself: if the write no longer went through the fake's calls, there would be
  // nothing to fail and the expectations above would prove little.
  EXPECT_GE(swept, 5u);
}

}  // namespace
}  // namespace quor::doctor
