// GetEnvironmentStringsW and friends over the fake's environment table.
#include <cstring>
#include <map>
#include <set>

#include "os/environment_block.h"
#include "support/fake_environment.h"
#include "support/fake_files.h"
#include "support/fake_world.h"

namespace quor::fake {

std::map<std::u16string, std::u16string>& EnvironmentTable();  // fake_streams.cpp

namespace {

struct EnvironmentState {
  std::u16string windows_folder = u"C:\\Windows";
  std::set<char16_t*> blocks;
};

EnvironmentState& E() {
  static EnvironmentState state;
  return state;
}

void ResetEnvironmentBlock() {
  // The blocks go first, because the assignment below drops the only record of their pointers.
  for (char16_t* block : E().blocks) delete[] block;
  E() = EnvironmentState{};
}
const bool registered = (RegisterReset(ResetEnvironmentBlock), true);

// Windows looks variables up without regard to letter case.
std::map<std::u16string, std::u16string>::iterator FindVariable(const std::u16string& name) {
  // The table is keyed by the name as spelled, so its own find() would miss "Path" when asked for
  // "PATH"; hence the scan over folded names.
  auto& table = EnvironmentTable();
  std::u16string folded = FoldCase(name);
  for (auto it = table.begin(); it != table.end(); ++it) {
    if (FoldCase(it->first) == folded) return it;
  }
  return table.end();
}

}  // namespace

std::vector<std::u16string> EnvironmentEntries() {
  std::vector<std::u16string> entries;
  for (auto& [name, value] : EnvironmentTable()) entries.push_back(name + u"=" + value);
  return entries;
}

void SetWindowsFolder(const std::u16string& path) {
  E().windows_folder = path;
}

int EnvironmentBlocksOutstanding() {
  return static_cast<int>(E().blocks.size());
}

}  // namespace quor::fake

namespace quor::os {

char16_t* GetEnvironmentBlock() {
  if (fake::ShouldFail("GetEnvironmentStringsW")) return nullptr;
  std::u16string text;
  for (const std::u16string& entry : fake::EnvironmentEntries()) {
    text += entry;
    text.push_back(0);
  }
  // One more null ends the block after the null of the last entry: "A=1" and "B=2" take 4 + 4 + 1
  // = 9 units.
  text.push_back(0);
  auto* block = new char16_t[text.size()];
  std::memcpy(block, text.data(), text.size() * sizeof(char16_t));
  fake::E().blocks.insert(block);
  return block;
}

void FreeEnvironmentBlock(char16_t* block) {
  if (block == nullptr) return;
  if (fake::E().blocks.erase(block) == 0) {
    fake::ReportProblem("FreeEnvironmentStringsW of a block that is not live");
    return;
  }
  delete[] block;
}

bool SetEnvironmentValue(const char16_t* name, const char16_t* value) {
  if (fake::ShouldFail("SetEnvironmentVariableW")) return false;
  std::u16string key = name;
  // The search starts at index 1 so that hidden names may begin with the sign: "=C:" passes, "A=B"
  // is refused.
  if (key.empty() || key.find(u'=', 1) != std::u16string::npos) {
    SetLastError(87);  // ERROR_INVALID_PARAMETER
    return false;
  }
  auto found = fake::FindVariable(key);
  if (value == nullptr) {
    if (found == fake::EnvironmentTable().end()) {
      SetLastError(203);  // ERROR_ENVVAR_NOT_FOUND
      return false;
    }
    fake::EnvironmentTable().erase(found);
    return true;
  }
  // Erasing first keeps one variable per folded name and lets the new spelling win: setting "PATH"
  // over "Path" leaves only "PATH". The iterator is not used after this.
  if (found != fake::EnvironmentTable().end()) fake::EnvironmentTable().erase(found);
  fake::EnvironmentTable()[key] = value;
  return true;
}

uint32_t GetSystemWindowsFolder(char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetSystemWindowsDirectoryW")) return 0;
  const std::u16string& path = fake::E().windows_folder;
  if (path.empty()) return 0;
  // The size returned for a short buffer counts the terminator, while the length returned on
  // success does not. For C:\Windows, a capacity of 10 returns 11 and writes nothing, and a
  // capacity of 11 returns 10.
  if (path.size() + 1 > capacity) return static_cast<uint32_t>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(path.size());
}

}  // namespace quor::os
