// CreateFileW(CREATE_NEW), WriteFile, CopyFileW, SetFileAttributesW and DeleteFileW over the
// fake's file tree. A read-only file cannot be deleted, as on Windows.
#include "support/fake_staged_files.h"

#include <cstring>
#include <map>

#include "os/event_files.h"
#include "os/files.h"
#include "os/staged_files.h"
#include "support/fake_files.h"
#include "support/fake_security.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

inline constexpr uint32_t kErrorFileExists = 80;

// File bytes by case-folded path, kept apart from the tree's nodes, which hold the attributes.
// Code that removes or moves a file has to update both, or old bytes would reappear under a path
// that is created again.
std::map<std::u16string, std::string>& Contents() {
  static std::map<std::u16string, std::string> contents;
  return contents;
}

void ResetContents() {
  Contents().clear();
}
const bool registered = (RegisterReset(ResetContents), true);

// A writer's handle; its final path is the resolved one.
struct OpenFile : FileObject {};

// A reader that does not share delete: nothing is read through it, it only holds the file.
struct HeldFile : Object {
  const char* Kind() const override { return "file-held"; }
  std::u16string key;
};

// A reader's handle: reads the file's bytes as they are at each read.
struct ReadingFile : Object {
  const char* Kind() const override { return "file-read"; }
  std::u16string key;
  std::size_t position = 0;
};

// Cuts at the last backslash: C:\data\a.txt gives C:\data. A path with no backslash gives an empty
// parent.
std::u16string ParentOf(const std::u16string& path) {
  std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? u"" : path.substr(0, slash);
}

bool IsFolder(const std::u16string& path) {
  FileNode* node = Node(path);
  return node != nullptr && (node->attributes & os::kFileAttributeDirectory) != 0;
}

bool IsFile(const std::u16string& path) {
  FileNode* node = Node(path);
  return node != nullptr && (node->attributes & os::kFileAttributeDirectory) == 0;
}

bool IsOpen(const std::u16string& path) {
  std::u16string key = FoldCase(path);
  for (auto& [value, object] : TheWorld().handles) {
    auto* file = dynamic_cast<OpenFile*>(object.get());
    if (file != nullptr && file->key == key) return true;
    auto* held = dynamic_cast<HeldFile*>(object.get());
    if (held != nullptr && held->key == key) return true;
  }
  return false;
}

}  // namespace

void SetFileContent(const std::u16string& path, const std::string& bytes) {
  AddFile(path);
  Contents()[FoldCase(path)] = bytes;
}

std::optional<std::string> FileContent(const std::u16string& path) {
  if (!IsFile(path)) return std::nullopt;
  auto found = Contents().find(FoldCase(path));
  // A file that exists in the tree but was never given bytes reads as empty; nullopt is kept for a
  // path that is missing or a folder.
  return found == Contents().end() ? std::string() : found->second;
}

uint32_t FileAttributesOf(const std::u16string& path) {
  FileNode* node = Node(path);
  return node == nullptr ? os::kInvalidFileAttributes : node->attributes;
}

os::Handle HoldWithoutSharingDelete(const std::u16string& path) {
  auto held = std::make_shared<HeldFile>();
  held->key = FoldCase(path);
  return AddHandle(held);
}

int FilesOpenForWriting() {
  int open = 0;
  for (auto& [value, object] : TheWorld().handles) {
    if (dynamic_cast<OpenFile*>(object.get()) != nullptr) ++open;
  }
  return open;
}

}  // namespace quor::fake

namespace quor::os {

bool WriteToFile(Handle file, const void* data, uint32_t count, uint32_t* written) {
  *written = 0;
  if (fake::ShouldFail("WriteFile")) return false;
  auto open = fake::LookupAs<fake::OpenFile>(file);
  if (!open) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // Every write goes to the end, whether the handle came from CreateNewFile or OpenForAppend.
  // There is no write position, and a success always reports the full count.
  fake::Contents()[open->key].append(static_cast<const char*>(data), count);
  *written = count;
  return true;
}

Handle OpenForAppend(const char16_t* path, void* descriptor) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  std::u16string name = path;
  if (!fake::IsFolder(fake::ParentOf(name))) {
    SetLastError(kErrorPathNotFound);
    return kNoHandle;
  }
  if (fake::IsFolder(name)) {
    SetLastError(kErrorAccessDenied);
    return kNoHandle;
  }
  // FILE_FLAG_OPEN_REPARSE_POINT: a link at the path is opened itself.
  if (fake::Node(name) == nullptr) {
    std::string owner, dacl;
    std::u16string sddl;
    if (!fake::DescriptorSecurity(descriptor, &owner, &dacl, &sddl)) {
      fake::ReportProblem("CreateFileW with a descriptor that is not live");
      SetLastError(87);
      return kNoHandle;
    }
    fake::SetFileContent(name, "");
    fake::Node(name)->owner = owner;
    fake::Node(name)->dacl = dacl;
  }
  auto file = std::make_shared<fake::OpenFile>();
  file->key = fake::FoldCase(name);
  return fake::AddHandle(file);
}

bool QueryAppendFileSize(Handle file, uint64_t* size) {
  if (fake::ShouldFail("GetFileSizeEx")) return false;
  auto open = fake::LookupAs<fake::OpenFile>(file);
  if (!open) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  *size = fake::Contents()[open->key].size();
  return true;
}

bool MoveFileReplacing(const char16_t* from, const char16_t* to) {
  if (fake::ShouldFail("MoveFileExW")) return false;
  std::u16string source = from;
  std::u16string target = to;
  if (!fake::IsFile(source)) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  if (fake::IsOpen(source) || fake::IsOpen(target) || fake::IsFolder(target)) {
    // A folder as target takes precedence: it gives access denied even when the source is also
    // open for writing.
    SetLastError(fake::IsFolder(target) ? kErrorAccessDenied : kErrorSharingViolation);
    return false;
  }
  // Node and bytes are copied before the source is removed, because the removal would leave
  // nothing to move.
  fake::FileNode moved = *fake::Node(source);
  std::string bytes = fake::Contents()[fake::FoldCase(source)];
  fake::RemoveNode(source);
  fake::Contents().erase(fake::FoldCase(source));
  fake::SetFileContent(target, bytes);
  fake::FileNode& node = *fake::Node(target);
  // The whole source node replaces the target's, so attributes travel with the file. Only the
  // target's own path is put back first; otherwise the node would still carry the source's path.
  moved.path = node.path;
  node = moved;
  return true;
}

Handle OpenSharedForReading(const char16_t* path) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  if (!fake::IsFile(path)) {
    // A missing file in an existing folder and a missing folder give different errors, so callers
    // can tell the two cases apart.
    SetLastError(fake::IsFolder(fake::ParentOf(path)) ? kErrorFileNotFound : kErrorPathNotFound);
    return kNoHandle;
  }
  auto file = std::make_shared<fake::ReadingFile>();
  file->key = fake::FoldCase(path);
  return fake::AddHandle(file);
}

bool ReadFromFile(Handle file, void* buffer, uint32_t count, uint32_t* transferred) {
  *transferred = 0;
  if (fake::ShouldFail("ReadFile")) return false;
  auto open = fake::LookupAs<fake::ReadingFile>(file);
  if (!open) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  const std::string& bytes = fake::Contents()[open->key];
  // With 10 bytes, position 8 and count 4, left is 2, so 2 bytes are copied and the position
  // becomes 10. The next read transfers 0 and still returns true, which is how the end of the file
  // shows.
  std::size_t left = bytes.size() > open->position ? bytes.size() - open->position : 0;
  uint32_t take = left < count ? static_cast<uint32_t>(left) : count;
  std::memcpy(buffer, bytes.data() + open->position, take);
  open->position += take;
  *transferred = take;
  return true;
}

Handle CreateNewFile(const char16_t* path) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  std::u16string asked = path;
  // The folders above are followed through their links; the last component never is.
  std::optional<std::u16string> parent = fake::ResolvedPath(fake::ParentOf(asked), true);
  if (!parent || !fake::IsFolder(*parent)) {
    SetLastError(kErrorPathNotFound);
    return kNoHandle;
  }
  std::u16string name = *parent + asked.substr(asked.rfind(u'\\'));
  if (fake::Node(name) != nullptr) {
    SetLastError(fake::kErrorFileExists);
    return kNoHandle;
  }
  fake::SetFileContent(name, "");
  auto file = std::make_shared<fake::OpenFile>();
  file->key = fake::FoldCase(name);
  return fake::AddHandle(file);
}

bool DeleteOpenFile(Handle file) {
  if (fake::ShouldFail("SetFileInformationByHandle")) return false;
  auto open = fake::LookupAs<fake::OpenFile>(file);
  if (!open) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  // At once rather than at the close: nothing else here holds the file open.
  if (auto resolved = fake::ResolvedPath(open->key, false)) fake::RemoveNode(*resolved);
  fake::Contents().erase(open->key);
  return true;
}

Handle CreateNewTemporaryFile(const char16_t* path) {
  Handle file = CreateNewFile(path);
  // Goes through CreateNewFile, so it shares its errors and its CreateFileW failure point. The
  // node is touched only after success, when it is known to exist.
  if (IsValid(file)) fake::Node(path)->attributes = kFileAttributeTemporary;
  return file;
}

bool CopyFileNoOverwrite(const char16_t* from, const char16_t* to) {
  if (fake::ShouldFail("CopyFileW")) return false;
  std::optional<std::string> bytes = fake::FileContent(from);
  if (!bytes) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  std::u16string target = to;
  if (!fake::IsFolder(fake::ParentOf(target))) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  if (fake::Node(target) != nullptr) {
    SetLastError(fake::kErrorFileExists);
    return false;
  }
  // The copy takes over the source's attributes, so copying a read-only file gives a copy that
  // DeleteFileAt refuses until SetTemporaryAttributes has run on it.
  uint32_t attributes = fake::Node(from)->attributes;
  fake::SetFileContent(target, *bytes);
  fake::Node(target)->attributes = attributes;
  return true;
}

bool SetTemporaryAttributes(const char16_t* path) {
  if (fake::ShouldFail("SetFileAttributesW")) return false;
  if (!fake::IsFile(path)) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  // Assigns instead of adding a bit, so a read-only mark is cleared and the file can be deleted
  // afterwards.
  fake::Node(path)->attributes = kFileAttributeTemporary;
  return true;
}

bool DeleteFileAt(const char16_t* path) {
  if (fake::ShouldFail("DeleteFileW")) return false;
  if (!fake::IsFile(path)) {
    SetLastError(kErrorFileNotFound);
    return false;
  }
  if ((fake::Node(path)->attributes & kFileAttributeReadOnly) != 0) {
    SetLastError(kErrorAccessDenied);
    return false;
  }
  fake::RemoveNode(path);
  fake::Contents().erase(fake::FoldCase(path));
  return true;
}

}  // namespace quor::os
