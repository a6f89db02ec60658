// The fake refuses what Windows refuses, so that logic asking for too little fails here first:
// a service handle without the right a call needs, a wait on a pipe name nobody serves, an owner
// the token may not give, a process whose full query is withheld.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "os/client_os.h"
#include "os/files.h"
#include "os/process_ids.h"
#include "os/security.h"
#include "os/service_config.h"
#include "os/service_query.h"
#include "support/fake_client_os.h"
#include "support/fake_files.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_service_config.h"
#include "support/fake_test.h"

namespace quor {
namespace {

constexpr char16_t kName[] = u"QuorTunnel";
constexpr uint32_t kChangeConfig = 0x0002;
constexpr uint32_t kWriteDac = 0x00040000;

class FakeStrictnessTest : public fake::FakeOsTest {};

// Each call on a service handle needs its own right, granted when the handle was opened.
TEST_F(FakeStrictnessTest, AServiceCallNeedsItsRightOnTheHandle) {
  struct Row {
    const char* call;
    uint32_t right;
    std::function<bool(os::ScHandle)> run;
    bool running = true;
  };
  static const os::ServiceDefinition definition{kName, u"Q",     0x10,    3,
                                                1,     u"q.exe", nullptr, nullptr};
  const Row rows[] = {
      {"QueryServiceStatusEx", os::kServiceQueryStatus,
       [](os::ScHandle h) {
         os::ServiceProcessStatus status;
         return os::QueryServiceProcess(h, &status);
       }},
      {"ControlService", os::kServiceStop, [](os::ScHandle h) { return os::SendServiceStop(h); }},
      {"DeleteService", os::kDelete, [](os::ScHandle h) { return os::DeleteServiceEntry(h); }},
      {"QueryServiceConfigW", os::kServiceQueryConfig,
       [](os::ScHandle h) {
         os::ServiceConfiguration configuration;
         return os::QueryServiceConfiguration(h, &configuration);
       }},
      {"ChangeServiceConfigW", kChangeConfig,
       [](os::ScHandle h) { return os::ChangeServiceEntry(h, definition); }},
      {"ChangeServiceConfig2W", kChangeConfig,
       [](os::ScHandle h) { return os::SetServiceDescription(h, u"d"); }},
      {"StartServiceW", os::kScServiceStart,
       [](os::ScHandle h) { return os::StartServiceEntry(h); },
       /*running=*/false},
      {"QueryServiceObjectSecurity", os::kReadControl,
       [](os::ScHandle h) {
         os::FileSecurity security;
         bool ok = os::QueryServiceSecurity(h, &security) == os::kErrorSuccess;
         if (ok) os::FreeSecurityDescriptor(security.descriptor);
         return ok;
       }},
      {"SetServiceObjectSecurity", kWriteDac,
       [](os::ScHandle h) {
         void* descriptor = os::ConvertSddlToSecurityDescriptor(u"D:(A;;GA;;;SY)");
         bool ok = os::SetServiceDacl(h, descriptor);
         os::FreeSecurityDescriptor(descriptor);
         return ok;
       }},
  };
  for (const Row& row : rows) {
    for (bool granted : {false, true}) {
      SCOPED_TRACE(std::string(row.call) + (granted ? " with its right" : " without its right"));
      fake::Reset();
      fake::AddService(kName, row.running);
      os::ScHandle manager = os::OpenServiceManager(os::kScManagerConnect);
      uint32_t access = granted ? row.right : (os::kServiceAllAccess & ~row.right);
      os::ScHandle service = os::OpenServiceEntry(manager, kName, access);
      ASSERT_NE(service, os::kNoScHandle);
      EXPECT_EQ(row.run(service), granted);
      if (!granted) {
        EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);
      }
      os::CloseServiceEntry(service);
      os::CloseServiceEntry(manager);
    }
  }
}

// OpenSCManagerW grants SC_MANAGER_CONNECT by itself; creating needs SC_MANAGER_CREATE_SERVICE,
// and the handle created carries only the access asked for.
TEST_F(FakeStrictnessTest, CreatingAServiceNeedsTheCreateRightAndGivesWhatWasAsked) {
  const os::ServiceDefinition definition{kName, u"Q", 0x10, 3, 1, u"q.exe", nullptr, nullptr};
  os::ScHandle connect_only = os::OpenServiceManager(0);
  EXPECT_EQ(os::CreateServiceEntry(connect_only, definition, os::kServiceAllAccess),
            os::kNoScHandle);
  EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);
  os::ScHandle manager = os::OpenServiceManager(os::kScManagerCreateService);
  os::ScHandle created = os::CreateServiceEntry(manager, definition, os::kServiceQueryStatus);
  ASSERT_NE(created, os::kNoScHandle);
  os::ServiceProcessStatus status;
  EXPECT_TRUE(os::QueryServiceProcess(created, &status));
  EXPECT_FALSE(os::DeleteServiceEntry(created));
  EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);
  os::ScHandle opened = os::OpenServiceEntry(connect_only, kName, os::kServiceQueryStatus);
  EXPECT_NE(opened, os::kNoScHandle) << "opening needs only the connect right";
  for (os::ScHandle h : {opened, created, connect_only, manager}) os::CloseServiceEntry(h);
}

// "If no instances of the specified named pipe exist, the WaitNamedPipe function returns
// immediately, regardless of the time-out value": a name nobody serves, or one served only
// later, fails at once with 2; a busy one waits its time-out out and fails with 121.
TEST_F(FakeStrictnessTest, AWaitForAPipeNobodyServesReturnsAtOnce) {
  EXPECT_FALSE(os::WaitForPipeInstance(u"\\\\.\\pipe\\nobody", 30000));
  EXPECT_EQ(os::LastError(), os::kErrorFileNotFound);
  EXPECT_EQ(fake::Now(), 0u);

  fake::ServedPipe& later = fake::ServePipe(u"\\\\.\\pipe\\later");
  later.error_before = os::kErrorFileNotFound;
  later.served_at = 5000;
  EXPECT_FALSE(os::WaitForPipeInstance(u"\\\\.\\pipe\\later", 30000));
  EXPECT_EQ(os::LastError(), os::kErrorFileNotFound);
  EXPECT_EQ(fake::Now(), 0u);

  fake::ServedPipe& busy = fake::ServePipe(u"\\\\.\\pipe\\busy");
  busy.error_before = os::kErrorPipeBusy;
  busy.served_at = fake::kForever;
  EXPECT_FALSE(os::WaitForPipeInstance(u"\\\\.\\pipe\\busy", 3000));
  EXPECT_EQ(os::LastError(), 121u);
  EXPECT_EQ(fake::Now(), 3000u);
}

// A new folder may be given the Administrators group as owner only by a token that holds the
// group enabled (elevated, or LocalSystem); the token's own user it may always give.
TEST_F(FakeStrictnessTest, AFolderOwnerMustBeOneTheTokenMayGive) {
  fake::AddFolder(u"D:\\");
  fake::OwnToken token;
  token.user_sid = fake::Sid("S-1-5-21-7-8-9-1001");
  token.elevated = 0;
  fake::SetOwnToken(token);
  struct Row {
    const char16_t* sddl;
    const char16_t* folder;
    bool created;
  };
  for (Row row : {Row{u"O:BAD:(A;;FA;;;SY)", u"D:\\ByAdministrators", false},
                  Row{u"O:SYD:(A;;FA;;;SY)", u"D:\\BySystem", false},
                  Row{u"O:S-1-5-21-7-8-9-1001D:(A;;FA;;;SY)", u"D:\\ByItsUser", true},
                  Row{u"D:(A;;FA;;;SY)", u"D:\\NoOwner", true}}) {
    void* descriptor = os::ConvertSddlToSecurityDescriptor(row.sddl);
    EXPECT_EQ(os::CreateFolder(row.folder, descriptor), row.created);
    if (!row.created) {
      EXPECT_EQ(os::LastError(), 1307u);
    }
    EXPECT_EQ(fake::Exists(row.folder), row.created);
    os::FreeSecurityDescriptor(descriptor);
  }
  token.elevated = 1;
  fake::SetOwnToken(token);
  void* descriptor = os::ConvertSddlToSecurityDescriptor(u"O:BAD:(A;;FA;;;SY)");
  EXPECT_TRUE(os::CreateFolder(u"D:\\ByAdministrators", descriptor));
  os::FreeSecurityDescriptor(descriptor);
}

// ProcessIdToSessionId needs PROCESS_QUERY_INFORMATION, which a process may withhold while it
// still lets itself be opened for the limited query and SYNCHRONIZE.
TEST_F(FakeStrictnessTest, ASessionQueryNeedsTheFullQueryRight) {
  fake::AddProcessById(u"C:\\p.exe", 4321, 2)->query_information_denied = true;
  uint32_t session = 9;
  EXPECT_FALSE(os::SessionIdOfProcess(4321, &session));
  EXPECT_EQ(os::LastError(), os::kErrorAccessDenied);
  os::Handle watch = os::OpenProcessToWatch(4321);
  EXPECT_TRUE(os::IsValid(watch));
  os::CloseHandle(watch);
}

}  // namespace
}  // namespace quor
