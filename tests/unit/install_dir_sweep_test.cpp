// Every seam call of the install-folder modes, failed in turn. The check never accepts a folder
// it refuses when nothing fails, and always answers with one of its lines; the creation never
// reports success without every level made with the administrator-only descriptor.
#include <cstring>
#include <string>
#include <vector>

#include "support/fake_command_line.h"
#include "support/fake_files.h"
#include "support/fake_security.h"
#include "support/fault_sweep.h"
#include "trust/install_dir.h"

namespace quor {
namespace {

// The cases below pick lines by index, [6] for the parent and [7] for the existing folder, so the
// order matters. Each text must match the printed line exactly, newline included.
const std::vector<std::string> kVerdicts = {
    "path: the folder path is missing or too long\n",
    "path: choose a folder on a local drive, not a drive root or network path\n",
    "drive: the drive is removable, network or optical\n",
    "acl: the file system has no access control (FAT/exFAT)\n",
    "profile: folders inside user profiles can be changed by that user\n",
    "system: the Windows folder is reserved for the system\n",
    "parent: a folder above it can be renamed or changed by non-administrators\n",
    "existing: the folder already exists with other files or access rights\n",
};

struct Result {
  int code;
  std::string printed;
};

std::string UsersModify() {
  return fake::Acl({fake::Allow(fake::kAdministrators, fake::kFullControl),
                    fake::Allow(fake::kUsers, fake::kModify)});
}

void Arguments(const char* mode, const std::u16string& folder) {
  fake::SetCommandLine(
      {fake::kDefaultModulePath, std::u16string(mode, mode + std::strlen(mode)), folder});
}

// Returns everything captured so far, not just this call's output, so the capture has to be empty
// beforehand; the last test therefore resets the fake system before each check.
Result Check(const std::u16string& folder) {
  Arguments("--check-install-dir", folder);
  int code = CheckInstallDir();
  return {code, fake::StdoutText()};
}

// Called at the start of each scenario, so every run of a sweep sets up its own folders.
void World() {
  fake::AddFolder(u"C:\\Users\\bob");
  fake::AddFolder(u"C:\\Windows");
  fake::AddFolder(u"D:\\Apps");
}

// 0 and silent, or 1 and one of the check's lines.
void ExpectVerdict(const Result& r) {
  EXPECT_EQ(fake::StderrText(), "");
  if (r.code == 0) {
    EXPECT_EQ(r.printed, "");
  } else {
    EXPECT_EQ(r.code, 1);
    EXPECT_THAT(kVerdicts, ::testing::Contains(r.printed));
  }
}

// An installation with default rights is accepted although the folder isn't empty, and the
// trailing backslash makes no difference.
Result CheckInstalled() {
  World();
  fake::AddFile(u"D:\\Apps\\QUOR\\quor.exe");
  fake::AddFile(u"D:\\Apps\\QUOR\\app\\readme.txt");
  return Check(u"D:\\Apps\\QUOR\\");
}

Result CheckUnsafeInstallation() {
  World();
  // Ordinary users may modify quor.exe, which is enough to refuse the whole folder.
  fake::AddFile(u"D:\\Apps\\QUOR\\quor.exe").dacl = UsersModify();
  return Check(u"D:\\Apps\\QUOR");
}

Result CheckBelowOpenParent() {
  World();
  // QUOR itself is missing, so the verdict comes from the rights on Open above it.
  fake::AddFolder(u"D:\\Apps\\Open").dacl = UsersModify();
  return Check(u"D:\\Apps\\Open\\QUOR");
}

TEST(InstallDirSweepTest, TheCheckNeverAcceptsOnAFailure) {
  const struct {
    const char* name;
    Result (*run)();
    std::string printed;  // with nothing failing; empty: accepted
    // Lower bound on the number of calls swept, so that the test can't pass by failing hardly any.
    std::size_t least;
  } cases[] = {
      {"check_install_dir_trusted", CheckInstalled, "", 15},
      {"check_install_dir_untrusted", CheckUnsafeInstallation, kVerdicts[7], 20},
      {"check_install_dir_open_parent", CheckBelowOpenParent, kVerdicts[6], 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t swept =
        fake::SweepFaults<Result>(c.run, [&](const Result& r, const fake::Fault* fault) {
          ExpectVerdict(r);
          // A null fault marks the run in which nothing fails. Without this comparison, a check
          // that refused everything would pass the sweep.
          if (fault == nullptr) {
            EXPECT_EQ(r.printed, c.printed);
          }
          // A folder refused with nothing failing stays refused whatever fails.
          if (!c.printed.empty()) {
            EXPECT_EQ(r.code, 1) << "accepted on a failure";
          }
        });
    fake::ReportSwept(c.name, swept);
    EXPECT_GE(swept, c.least);
  }
}

// Every folder below D:\A that exists now was made by the creation, with the descriptor.
void ExpectCreatedWithDescriptor(const std::vector<std::u16string>& folders, int code) {
  EXPECT_EQ(fake::StdoutText(), "");
  EXPECT_EQ(fake::StderrText(), "");
  EXPECT_TRUE(code == 0 || code == 1) << code;
  for (const std::u16string& folder : folders) {
    // Exit code 0 requires each listed level to exist. After code 1 some may be missing, since
    // creation can stop part way, but a level that does exist must still carry the descriptor.
    fake::FileNode* node = fake::Node(folder);
    if (code == 0) {
      ASSERT_NE(node, nullptr) << "0 without every level made";
    }
    if (node != nullptr) {
      EXPECT_EQ(node->createdWithSddl, kInstallDirSddl) << "a level without the descriptor";
    }
  }
}

TEST(InstallDirSweepTest, CreationOfMissingLevels) {
  // D:\A is left out because the run adds it beforehand, without the descriptor.
  const std::vector<std::u16string> made = {u"D:\\A\\B", u"D:\\A\\B\\C"};
  std::size_t swept = fake::SweepFaults<int>(
      [] {
        World();
        fake::AddFolder(u"D:\\A");
        Arguments("--create-install-dir", u"D:\\A\\B\\C");
        return CreateInstallDir();
      },
      [&](const int& code, const fake::Fault* fault) {
        ExpectCreatedWithDescriptor(made, code);
        if (fault == nullptr) {
          EXPECT_EQ(code, 0);
        }
      });
  fake::ReportSwept("create_install_dir", swept);
  EXPECT_GE(swept, 10u);
}

TEST(InstallDirSweepTest, CreationOverAnEmptyFolderRemakesIt) {
  std::size_t swept = fake::SweepFaults<int>(
      [] {
        World();
        // A folder with a foreign owner stands there first. Folders added by the fake carry no
        // creation descriptor, so finding kInstallDirSddl afterwards proves that it was removed
        // and made again.
        fake::AddFolder(u"D:\\A\\Empty").owner = fake::Sid("S-1-5-21-7-8-9-1001");
        Arguments("--create-install-dir", u"D:\\A\\Empty");
        return CreateInstallDir();
      },
      [](const int& code, const fake::Fault* fault) {
        EXPECT_TRUE(code == 0 || code == 1) << code;
        fake::FileNode* node = fake::Node(u"D:\\A\\Empty");
        // After a failure the folder may be gone or still be the old one, so its state is checked
        // on success alone.
        if (code == 0) {
          ASSERT_NE(node, nullptr);
          EXPECT_EQ(node->createdWithSddl, kInstallDirSddl) << "0, yet the old folder stays";
        }
        if (fault == nullptr) {
          EXPECT_EQ(code, 0);
        }
      });
  fake::ReportSwept("create_install_dir_over_empty", swept);
  EXPECT_GE(swept, 10u);
}

// What the sweep found: a path whose attributes cannot be read is not a missing one.
TEST(InstallDirSweepTest, AnUnreadablePathIsNotAMissingOne) {
  // The first attribute query is the nearest folder above; the last, the folder itself.
  fake::Reset();
  World();
  fake::AddFolder(u"D:\\Apps\\Open").owner = fake::Sid("S-1-5-21-7-8-9-1001");
  // If this failure were read as missing, the walk would go on to D:\Apps, whose rights are fine,
  // and accept a folder below one that another user owns.
  fake::FailCall("GetFileAttributesW", 1, 5);
  EXPECT_EQ(Check(u"D:\\Apps\\Open\\QUOR").printed, kVerdicts[6]);

  fake::Reset();
  World();
  // A first run without failures counts the attribute queries, so that the second run can fail
  // exactly the last one.
  ASSERT_EQ(Check(u"D:\\Apps\\New").code, 0);
  const int last = fake::CallCount("GetFileAttributesW");
  fake::Reset();
  World();
  fake::FailCall("GetFileAttributesW", last, 5);
  EXPECT_EQ(Check(u"D:\\Apps\\New").printed, kVerdicts[7]);

  for (int failing_query : {1, 2, 4}) {  // D:\A\B, D:\A, the folder itself
    fake::Reset();
    World();
    fake::AddFolder(u"D:\\A");
    fake::FailCall("GetFileAttributesW", failing_query, 5);
    Arguments("--create-install-dir", u"D:\\A\\B\\C");
    // D:\A itself is fine, so reading the failed query as a missing level could let the creation
    // go ahead.
    EXPECT_EQ(CreateInstallDir(), 1) << failing_query;
    EXPECT_FALSE(fake::Exists(u"D:\\A\\B")) << failing_query;
  }
  // Descriptors must be freed on the failed paths too.
  EXPECT_EQ(fake::LiveSecurityDescriptors(), 0);
}

}  // namespace
}  // namespace quor
