/*
 * Tests how the worker finds, loads and checks its core DLL, and the identify command that reports
 * the result. LoadCoreLibrary works from the worker's own module path, and ResolveCoreEntryPoints
 * then needs the same CoreLibrary already loaded. IdentifyCore turns the outcome into an exit code
 * and output. Module path, DLL and failing calls are all set in the fake OS, so loops that use it
 * reset it before each case.
 */
#include "core/core_library.h"

#include "core/identify.h"
#include "support/fake_test.h"

namespace quor {
namespace {

using ::testing::ElementsAre;

class CoreLibraryTest : public fake::FakeOsTest {};

TEST_F(CoreLibraryTest, LoadsFromTheOwnFolderWithARestrictedSearchPath) {
  fake::InstallFakeCore();
  CoreLibrary core;
  ASSERT_TRUE(LoadCoreLibrary(&core));
  ASSERT_TRUE(ResolveCoreEntryPoints(&core));
  const fake::DllLoadState& loads = fake::DllLoads();
  EXPECT_THAT(loads.default_directory_flags, ElementsAre(0xC00u));
  EXPECT_THAT(loads.added_directories,
              ElementsAre(u"C:\\Program Files\\QUOR\\app\\resources\\bin"));
  // A single load by full path: there is no second try under a bare name.
  ASSERT_EQ(loads.loads.size(), 1u);
  EXPECT_EQ(loads.loads[0].first, fake::kDefaultCoreLibraryPath);
  EXPECT_EQ(loads.loads[0].second, 0x1100u);
}

TEST_F(CoreLibraryTest, ModulePathEdges) {
  // 32767 units with the last backslash at 32753: everything else about it loads.
  const std::u16string longest =
      u"C:\\" + std::u16string(32750, u'd') + u"\\" + std::u16string(13, u'w');
  struct Case {
    const char* name;
    std::u16string own_path;
    bool loads;
  } cases[] = {
      {"no backslash", u"quor-worker.exe", false},
      {"32767 units fit", longest, true},
      {"32768 units are cut", longest + u"w", false},
      {"backslash index + 14 reaches 32768", u"C:\\" + std::u16string(32751, u'd') + u"\\w.exe",
       false},
      {"backslash index + 14 below 32768", u"C:\\" + std::u16string(32750, u'd') + u"\\w.exe",
       true},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::SetOwnModulePath(c.own_path);
    std::size_t slash = c.own_path.rfind(u'\\');
    std::u16string dll = slash == std::u16string::npos
                             ? u"quorcore.dll"
                             : c.own_path.substr(0, slash + 1) + u"quorcore.dll";
    // The DLL is installed beside the module path of the case, so a refusal comes from the path
    // and not from an absent file.
    fake::InstallFakeCore(dll);
    CoreLibrary core;
    EXPECT_EQ(LoadCoreLibrary(&core), c.loads) << c.name;
    if (c.own_path.size() >= 32768) {
      EXPECT_EQ(fake::CallCount("AddDllDirectory"), 0) << "a cut path goes no further";
    }
  }
}

TEST_F(CoreLibraryTest, FailuresOfTheLoadSteps) {
  struct Case {
    const char* call;
    bool fails;
  } cases[] = {
      {"GetModuleFileNameW", true},
      {"SetDefaultDllDirectories", false},  // its result is ignored
      {"AddDllDirectory", true},
      {"LoadLibraryExW", true},
  };
  for (const Case& c : cases) {
    fake::Reset();
    fake::InstallFakeCore();
    fake::FailCall(c.call, 1, 5);
    CoreLibrary core;
    EXPECT_EQ(LoadCoreLibrary(&core), !c.fails) << c.call;
  }
}

TEST_F(CoreLibraryTest, EachMissingEntryPointFailsTheResolve) {
  for (const char* name : {"QuorcoreFreeString", "QuorcoreXrayVersion", "QuorcoreSetAssetsPath",
                           "QuorcoreXrayStart", "QuorcoreXrayStop", "QuorcoreXrayIsRunning"}) {
    fake::Reset();
    // The second argument names the export to leave out; the load still succeeds, and the resolve
    // alone has to notice.
    fake::InstallFakeCore(fake::kDefaultCoreLibraryPath, name);
    CoreLibrary core;
    ASSERT_TRUE(LoadCoreLibrary(&core));
    EXPECT_FALSE(ResolveCoreEntryPoints(&core)) << name;
  }
}

// The marker may stand anywhere in the text but must be unbroken and in this case. Empty and null
// versions are incompatible.
TEST_F(CoreLibraryTest, VersionMarkerIsCaseSensitive) {
  EXPECT_TRUE(CoreVersionIsCompatible("Xray 25.1 Vardox"));
  EXPECT_TRUE(CoreVersionIsCompatible("Vardox"));
  EXPECT_FALSE(CoreVersionIsCompatible("Xray 25.1 vardox"));
  EXPECT_FALSE(CoreVersionIsCompatible("Vardo x"));
  EXPECT_FALSE(CoreVersionIsCompatible(""));
  EXPECT_FALSE(CoreVersionIsCompatible(nullptr));
}

class IdentifyTest : public fake::FakeOsTest {};

TEST_F(IdentifyTest, PrintsTagAndVersionByteForByte) {
  fake::FakeCore& core = fake::InstallFakeCore();
  // The percent signs would be altered if the version were ever used as a format string.
  core.version = "Xray 25.3.6 Vardox \xc3\xa9 %s %n";
  EXPECT_EQ(IdentifyCore(), 0);
  EXPECT_EQ(fake::StdoutText(), "QUOR-WORKER/1 Xray 25.3.6 Vardox \xc3\xa9 %s %n\n");
  EXPECT_EQ(fake::StderrText(), "");
}

TEST_F(IdentifyTest, MissingLibraryHasItsMessage) {
  EXPECT_EQ(IdentifyCore(), 69);
  EXPECT_EQ(fake::StderrText(), "QUOR worker: bundled library missing or incompatible\n");
  EXPECT_EQ(fake::StdoutText(), "");
}

TEST_F(IdentifyTest, IncompatibleVersionIsSilent) {
  for (auto version : {std::optional<std::string>(), std::optional<std::string>("Xray 25")}) {
    fake::Reset();
    fake::FakeCore& core = fake::InstallFakeCore();
    core.version = version;
    EXPECT_EQ(IdentifyCore(), 69);
    EXPECT_EQ(fake::StdoutText(), "");
    EXPECT_EQ(fake::StderrText(), "");
    // A refused version string must still be handed back to the library that allocated it.
    EXPECT_EQ(core.strings_outstanding, 0);
  }
}

}  // namespace
}  // namespace quor
