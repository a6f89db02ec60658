// Every seam call of --install-service and --remove-service, failed in turn: the exit code is
// the one of the step that failed (77 exactly when it reported access denied), the message is
// printed exactly when the rules say, 0 only when everything was applied (the event source
// included), and no service manager handle is left open. A removal never leaves the service's
// outbound block or its rules behind without a line saying so.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "protocol/event_log_source.h"
#include "service/firewall_request.h"
#include "service/kill_switch_release.h"
#include "service/service_registration.h"
#include "support/expected_registration.h"
#include "support/fake_files.h"
#include "support/fake_netsh.h"
#include "support/fake_registry.h"
#include "support/fake_service_config.h"
#include "support/fault_sweep.h"

namespace quor {
namespace {

struct Registration {
  int code = -1;
  std::string printed;
  int sc_handles_left = 0;
  bool exists = false;
  bool applied = false;  // the whole registration table, description and DACL included
  bool marked_for_delete = false;
  uint32_t state = 0;
  int stop_controls = 0;
  bool process_ended = false;
  bool kill_switch_left = false;  // an outbound block or a QuorKillSwitch_ rule
  bool source_applied = false;    // the event source's four values, exactly
  bool source_left = false;       // anything of the event source's key
};

const std::u16string kOwnPath = std::u16string(fake::kResourcesFolder) + u"\\quor-worker.exe";

bool EventSourceApplied() {
  auto dword = [](const char16_t* name) -> std::optional<uint32_t> {
    auto value = fake::GetRegistryValue(kEventSourceKey, name);
    if (!value || value->type != fake::kRegDword) return std::nullopt;
    return *reinterpret_cast<const uint32_t*>(value->bytes.data());
  };
  auto expand = [](const char16_t* name) {
    auto value = fake::GetRegistryValue(kEventSourceKey, name);
    return value && value->type == fake::kRegExpandSz ? fake::GetRegistryText(kEventSourceKey, name)
                                                      : std::nullopt;
  };
  return expand(u"EventMessageFile") == kOwnPath && expand(u"CategoryMessageFile") == kOwnPath &&
         dword(u"CategoryCount") == 5u && dword(u"TypesSupported") == 7u;
}

fake::FakeNetsh* g_netsh = nullptr;

Registration Observe(int code, const std::shared_ptr<fake::Process>& process) {
  Registration r;
  r.code = code;
  r.printed = fake::StdoutText() + fake::StderrText();
  r.sc_handles_left = fake::OpenScHandleCount();
  r.process_ended = process == nullptr || process->exited;
  r.source_applied = EventSourceApplied();
  r.source_left = fake::RegistryKeyExists(kEventSourceKey);
  if (g_netsh != nullptr) {
    r.kill_switch_left =
        !g_netsh->state.rules.empty() ||
        std::any_of(std::begin(g_netsh->state.policy), std::end(g_netsh->state.policy),
                    [](const std::string& p) { return p != "blockinbound,allowoutbound"; });
  }
  if (const fake::ServiceEntry* s = fake::FindService(expected::kServiceName)) {
    r.exists = true;
    r.applied =
        s->display_name == u"QUOR Tunnel" && s->service_type == 0x10 && s->start_type == 3 &&
        s->error_control == 1 && s->command_line == expected::kServiceCommandLine &&
        (s->account.empty() ||
         (s->account == u"LocalSystem" && s->password_given && s->password.empty())) &&
        s->description == expected::kServiceDescription && s->dacl_sddl == expected::kServiceDacl;
    r.marked_for_delete = s->marked_for_delete;
    r.state = s->state;
    r.stop_controls = s->stop_controls;
  }
  return r;
}

std::string Message(const char* what, uint64_t number, const char* which = "tunnel service") {
  return std::string("QUOR worker: could not ") + what + " the " + which + " (" +
         std::to_string(number) + ")\n";
}

// Where the first call of `name` stands in the recorded run, taken when the check sees it.
struct FirstCall {
  std::string name;
  std::size_t index = SIZE_MAX;
  void Record() {
    const auto& log = fake::CallLog();
    auto it = std::find(log.begin(), log.end(), name);
    index = it == log.end() ? SIZE_MAX : static_cast<std::size_t>(it - log.begin());
  }
  bool Before(const fake::Fault& fault) const { return fault.index < index; }
};

int ExitCodeFor(const fake::Fault& fault) {
  return fault.error == 5 ? 77 : 70;
}

void CheckInstall(const Registration& r, const fake::Fault* fault, bool existed,
                  const FirstCall& manager) {
  EXPECT_EQ(r.sc_handles_left, 0) << "service manager handles left open";
  EXPECT_EQ(r.stop_controls, 0) << "installing never stops the service";
  if (r.code == 0) {
    EXPECT_TRUE(r.exists && r.applied) << "0 from an install that did not apply the table";
    EXPECT_TRUE(r.source_applied) << "0 without the event source";
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.state, existed ? 4u : 1u) << "installing neither starts nor stops the service";
    return;
  }
  ASSERT_NE(fault, nullptr) << "the recorded install failed";
  if (manager.Before(*fault)) {
    // The location check or the own path: nothing is touched and nothing printed.
    EXPECT_THAT(r.code, ::testing::AnyOf(71, 70));
    EXPECT_EQ(r.printed, "");
    EXPECT_EQ(r.exists, existed);
    EXPECT_EQ(fake::CallCount("OpenSCManagerW"), 0);
    return;
  }
  EXPECT_EQ(r.code, ExitCodeFor(*fault));
  // The event source comes last, once the service is registered: its own line.
  bool source_step = fault->call == "RegSetKeyValueW" ||
                     (fault->call == "GetModuleFileNameW" && fault->index > manager.index);
  if (source_step) {
    EXPECT_TRUE(r.exists && r.applied);
    EXPECT_EQ(r.printed, Message("register", fault->error, "event source"));
  } else if (fault->call == "OpenSCManagerW") {
    EXPECT_EQ(r.printed, "");
  } else {
    EXPECT_EQ(r.printed, Message("register", fault->error)) << "the failing step's own error";
  }
}

TEST(RegistrationSweepTest, InstallFreshAndOverAnExistingService) {
  for (bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "existing" : "fresh");
    std::set<int> codes;
    FirstCall manager{"OpenSCManagerW"};
    std::size_t swept = fake::SweepFaults<Registration>(
        [existed] {
          fake::AddInstalledLayout();
          if (existed) {
            fake::ServiceEntry& old = fake::AddService(expected::kServiceName, true);
            old.command_line = u"C:\\elsewhere.exe";
            old.start_type = 2;
          }
          return Observe(InstallTunnelService(), nullptr);
        },
        [&](const Registration& r, const fake::Fault* fault) {
          codes.insert(r.code);
          if (fault == nullptr) {
            manager.Record();
            EXPECT_EQ(r.code, 0);
          }
          CheckInstall(r, fault, existed, manager);
        });
    fake::ReportSwept(existed ? "install_service_existing" : "install_service_fresh", swept);
    EXPECT_THAT(codes, ::testing::IsSupersetOf({0, 70, 71, 77})) << "every outcome was reached";
    EXPECT_GE(swept, 8u);
  }
}

// Takes a kill-switch line off the front of `printed`; true if there was one.
bool TakeReleaseLine(std::string* printed) {
  for (const char* line :
       {kMessageForeignBlockStays, kMessageBlockNotLifted, kMessageRulesNotDeleted}) {
    if (printed->rfind(line, 0) == 0) {
      printed->erase(0, std::string(line).size());
      return true;
    }
  }
  return false;
}

void CheckRemove(Registration r, const fake::Fault* fault, const FirstCall& open_service,
                 const FirstCall& release, const FirstCall& deletion, bool installed) {
  EXPECT_EQ(r.sc_handles_left, 0) << "service manager handles left open";
  if (fault != nullptr && fault->call == "RegDeleteTreeW") {
    // Removed last, after the service: the removal's own outcome stands, or this error.
    EXPECT_TRUE(r.source_left);
    EXPECT_FALSE(r.exists && !r.marked_for_delete);
    EXPECT_EQ(r.code, ExitCodeFor(*fault));
    EXPECT_EQ(r.printed, Message("remove", fault->error, "event source"));
    return;
  }
  if (r.printed == std::string(kMessageBlockNotLifted) + kMessageServiceKept) {
    // A fault in the release kept the block: the service stays for a later removal.
    ASSERT_NE(fault, nullptr);
    EXPECT_EQ(r.code, 69);
    EXPECT_TRUE(r.exists && !r.marked_for_delete) << "the block stays, and the service with it";
    EXPECT_TRUE(r.kill_switch_left);
    EXPECT_TRUE(r.source_left) << "a service kept for its block keeps its event source";
    return;
  }
  if (TakeReleaseLine(&r.printed)) {
    ASSERT_NE(fault, nullptr);
    EXPECT_TRUE(!release.Before(*fault) && deletion.Before(*fault))
        << "a kill-switch line from a fault outside the release";
  } else if (!r.exists || r.marked_for_delete) {
    EXPECT_FALSE(r.kill_switch_left) << "the block or a rule stays, and nothing said so";
  }
  if (r.code == 0) {
    EXPECT_EQ(r.printed, "");
    EXPECT_TRUE(!r.exists || r.marked_for_delete) << "0, yet the service stays";
    EXPECT_FALSE(r.source_left) << "0, yet the event source stays";
    // Without a handle to its process (it could not be found or opened) the service's own
    // STOPPED state is all there is to go by.
    bool process_known =
        fault == nullptr || (fault->call != "OpenProcess" &&
                             !(fault->call == "QueryServiceStatusEx" && fault->nth == 1));
    if (process_known) {
      EXPECT_TRUE(r.process_ended) << "0, yet the service's process runs on";
    }
    if (r.exists) {
      EXPECT_EQ(r.state, 1u);
    }
    return;
  }
  ASSERT_NE(fault, nullptr) << "the recorded removal failed";
  if (r.code == 75) {
    EXPECT_TRUE(installed);
    EXPECT_TRUE(!r.exists || r.marked_for_delete) << "75 is deleted, but not stopped in time";
    EXPECT_EQ(r.printed, Message("remove", 75));
    return;
  }
  EXPECT_EQ(r.code, ExitCodeFor(*fault));
  if (!open_service.Before(*fault) && fault->call != "OpenServiceW") {
    EXPECT_EQ(r.printed, Message("remove", static_cast<uint64_t>(r.code)));
  } else {
    EXPECT_EQ(r.printed, "");
  }
}

TEST(RegistrationSweepTest, RemoveARunningAStoppedAndAMissingService) {
  struct World {
    const char* name;
    bool installed;
    bool running;
  } worlds[] = {
      {"remove_service_running", true, true},
      {"remove_service_stopped", true, false},
      {"remove_service_missing", false, false},
  };
  for (const World& w : worlds) {
    SCOPED_TRACE(w.name);
    FirstCall open_service{"OpenServiceW"};
    FirstCall release{"GetSystemDirectoryW"};  // the first netsh run
    FirstCall deletion{"DeleteService"};
    std::size_t swept = fake::SweepFaults<Registration>(
        [w] {
          std::shared_ptr<fake::Process> process;
          g_netsh = nullptr;
          // Also a leftover of an installation whose service is gone already.
          fake::SetRegistryString(kEventSourceKey, u"EventMessageFile", kOwnPath);
          fake::SetRegistryDword(kEventSourceKey, u"TypesSupported", 7);
          if (w.installed) {
            // The service blocked outbound traffic and said so in its marker.
            g_netsh = &fake::InstallFakeNetsh();
            g_netsh->SetAllPolicies("blockinbound,blockoutbound");
            g_netsh->AddRule("QuorKillSwitch_Allow_TUN");
            fake::SetRegistryDword(kKillSwitchMarkerKey, kKillSwitchMarkerName, 1);
            fake::ServiceEntry& s = fake::AddService(expected::kServiceName, w.running);
            s.stop_takes_ms = 700;
            s.process_lingers_ms = 200;
            process = s.process;
          }
          return Observe(RemoveTunnelService(), process);
        },
        [&](const Registration& r, const fake::Fault* fault) {
          if (fault == nullptr) {
            open_service.Record();
            release.Record();
            deletion.Record();
            EXPECT_EQ(r.code, 0);
            EXPECT_FALSE(r.exists);
            EXPECT_FALSE(r.kill_switch_left);
          }
          CheckRemove(r, fault, open_service, release, deletion, w.installed);
        });
    fake::ReportSwept(w.name, swept);
    EXPECT_GE(swept, 2u);
  }
}

}  // namespace
}  // namespace quor
