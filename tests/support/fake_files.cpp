// The fake's file tree. Nodes are kept by their folded, resolved path; links redirect every
// path that passes through them, and the last component only where the Win32 call follows it.
#include "support/fake_files.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "os/files.h"
#include "os/known_folders.h"
#include "os/security.h"
#include "support/fake_identity.h"
#include "support/fake_security.h"
#include "support/fake_world.h"

namespace quor::fake {
namespace {

constexpr uint32_t kErrorInvalidName = 123;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorDirectory = 267;
constexpr uint32_t kErrorInvalidParameter = 87;

struct FileTree {
  // A map keeps its nodes in place, so a FileNode pointer or reference stays good while others are
  // added, until its own node is erased or the tree is reset.
  std::map<std::u16string, FileNode> nodes;  // by folded resolved path
  std::map<char16_t, uint32_t> drive_types;
  std::map<char16_t, uint32_t> volume_flags;
  // A folder without an entry here, or with an empty one, makes GetKnownFolderPath fail.
  std::map<os::KnownFolder, std::optional<std::u16string>> known_folders = {
      {os::KnownFolder::ProgramFiles, u"C:\\Program Files"},
      {os::KnownFolder::UserProfiles, u"C:\\Users"},
      {os::KnownFolder::Windows, u"C:\\Windows"}};
  std::u16string current_directory = u"C:\\";
  // Wine's way: a folder created with a descriptor gets this owner and DACL instead.
  std::optional<std::pair<std::string, std::string>> created_security;
};

FileTree& T() {
  static FileTree tree;
  return tree;
}

// Replaces the whole tree, so every FileNode pointer or reference taken before a reset is dangling
// afterwards.
void ResetFiles() {
  T() = FileTree{};
}

}  // namespace

// Affects only folders the logic makes through CreateFolder, and lasts until the reset; AddFolder
// still gives the trusted owner and DACL.
void GiveCreatedFolders(const std::string& owner, const std::string& dacl) {
  T().created_security = std::make_pair(owner, dacl);
}

namespace {
const bool registered = (RegisterReset(ResetFiles), true);

struct SplitPath {
  std::u16string root;  // "C:\"
  std::vector<std::u16string> parts;
};

bool Split(const std::u16string& given, SplitPath* out) {
  std::u16string path = given.rfind(u"\\\\?\\", 0) == 0 ? given.substr(4) : given;
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  char16_t letter = path[0];
  if (!((letter >= u'A' && letter <= u'Z') || (letter >= u'a' && letter <= u'z'))) return false;
  out->root = path.substr(0, 3);
  out->parts.clear();
  std::size_t at = 3;
  while (at <= path.size()) {
    std::size_t slash = path.find(u'\\', at);
    // The last component has no backslash after it; taking the end of the path instead also moves
    // `at` past the end, which stops the loop.
    if (slash == std::u16string::npos) slash = path.size();
    if (slash > at) out->parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  for (const std::u16string& part : out->parts) {
    if (part.find_first_of(u"*?<>|\":/") != std::u16string::npos) return false;
  }
  return true;
}

std::u16string Join(const std::u16string& folder, const std::u16string& name) {
  return folder.back() == u'\\' ? folder + name : folder + u"\\" + name;
}

std::u16string ParentKey(const std::u16string& key) {
  std::size_t slash = key.rfind(u'\\');
  return slash == 2 ? key.substr(0, 3) : key.substr(0, slash);
}

bool IsDirectory(const FileNode& node) {
  return (node.attributes & os::kFileAttributeDirectory) != 0;
}

// The folded key of the node a path names, through every link on the way (and the last one
// too when `follow_last`); the Win32 error when there is none.
std::optional<std::u16string> Resolve(const std::u16string& path, bool follow_last, uint32_t* error,
                                      int depth = 0) {
  SplitPath split;
  // The depth grows by one with each nested link, so links that point at each other end with an
  // error instead of recursing for ever.
  if (depth > 8 || !Split(path, &split)) {
    *error = kErrorInvalidName;
    return std::nullopt;
  }
  std::u16string key = FoldCase(split.root);
  if (T().nodes.count(key) == 0) {
    *error = os::kErrorPathNotFound;
    return std::nullopt;
  }
  // Walks one component at a time, and a link replaces the key walked so far. With C:\link
  // pointing to D:\data, C:\link\a.txt goes from c:\link to d:\data and then to d:\data\a.txt.
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    bool last = i + 1 == split.parts.size();
    key = Join(key, FoldCase(split.parts[i]));
    auto found = T().nodes.find(key);
    if (found == T().nodes.end()) {
      *error = last ? os::kErrorFileNotFound : os::kErrorPathNotFound;
      return std::nullopt;
    }
    // A link in the middle of a path is always followed; one at the end only on request, so that
    // callers can look at the link itself.
    if (!found->second.linkTarget.empty() && (!last || follow_last)) {
      // The target's own last component is followed too, so a chain of links ends at a real node.
      // A missing target fails the whole path with the error found there.
      auto target = Resolve(found->second.linkTarget, true, error, depth + 1);
      if (!target) return std::nullopt;
      key = *target;
    }
    // Checked after the link was followed, so a link to a folder passes while a file, or a link to
    // one, cannot have anything below it.
    if (!last && !IsDirectory(T().nodes[key])) {
      *error = os::kErrorPathNotFound;
      return std::nullopt;
    }
  }
  return key;
}

// The os calls look nodes up through here: a failure leaves the Win32 error as the last error, so
// they can simply return their failure value.
FileNode* ResolveNode(const std::u16string& path, bool follow_last) {
  uint32_t error = 0;
  auto key = Resolve(path, follow_last, &error);
  if (!key) {
    os::SetLastError(error);
    return nullptr;
  }
  return &T().nodes[*key];
}

void Secure(FileNode* node) {
  node->owner = TrustedOwner();
  node->dacl = TrustedDacl();
}

// Adds a node by the path's text and creates missing parents as folders. Links are not followed: a
// node put below a junction's own path is not reached by Resolve, which goes on in the target, so
// add it under the target instead. A path that is not a drive path throws.
FileNode& Put(const std::u16string& path, uint32_t attributes) {
  SplitPath split;
  if (!Split(path, &split)) throw std::invalid_argument("not a drive path");
  std::u16string shown = split.root;
  std::u16string key = FoldCase(shown);
  if (T().nodes.count(key) == 0 || !split.parts.empty()) {
    FileNode& root = T().nodes[key];
    if (root.path.empty()) {
      root.path = shown;
      root.attributes = os::kFileAttributeDirectory;
      Secure(&root);
    }
  }
  for (std::size_t i = 0; i < split.parts.size(); ++i) {
    shown = Join(shown, split.parts[i]);
    key = Join(key, FoldCase(split.parts[i]));
    bool last = i + 1 == split.parts.size();
    FileNode& node = T().nodes[key];
    if (last) {
      // An existing node at the full path starts afresh, losing its link target, security and
      // forced errors; nodes already below it stay.
      node = FileNode{};
    } else if (!node.path.empty()) {
      // Parents that exist keep whatever a test has set on them.
      continue;
    }
    node.path = shown;
    node.attributes = last ? attributes : os::kFileAttributeDirectory;
    Secure(&node);
  }
  return T().nodes[key];
}

// The entries are collected when the search starts, so later changes to the tree do not show in
// it. `next` starts at 1 because FindFirstEntry has already handed out entry 0.
struct FindSearch : Object {
  const char* Kind() const override { return "find search"; }
  void OnClose() override {
    if (!closing_with_find_close) ReportProblem("a find search closed with CloseHandle");
  }
  std::vector<os::FindData> entries;
  std::size_t next = 1;
  bool closing_with_find_close = false;
};

os::FindData EntryOf(const std::u16string& name, const FileNode& node) {
  os::FindData data{};
  data.attributes = node.attributes;
  // As in WIN32_FIND_DATAW, the field holds the reparse tag only when the reparse point attribute
  // is set; otherwise it is 0.
  data.reserved0 = (node.attributes & os::kFileAttributeReparsePoint) != 0 ? node.reparseTag : 0;
  // Longer names are cut to 259 units, which leaves index 259 for the terminator.
  std::size_t units = name.size() < 259 ? name.size() : 259;
  std::memcpy(data.name, name.data(), units * sizeof(char16_t));
  data.name[units] = 0;
  return data;
}

std::u16string LastComponent(const std::u16string& path) {
  std::size_t slash = path.rfind(u'\\');
  return slash == std::u16string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Folds ASCII and the Latin-1 capitals, so 0xC9 becomes 0xE9. 0xD7 is the multiplication sign, not
// a letter, and must not turn into 0xF7, the division sign. Letters beyond Latin-1 are left alone,
// so names that differ in their case there are different nodes.
char16_t FoldCase(char16_t c) {
  if (c >= u'A' && c <= u'Z') return static_cast<char16_t>(c - u'A' + u'a');
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<char16_t>(c + 0x20);
  return c;
}

std::u16string FoldCase(const std::u16string& text) {
  std::u16string folded = text;
  for (char16_t& c : folded) c = FoldCase(c);
  return folded;
}

std::string TrustedOwner() {
  return Sid(kAdministrators);
}

// Every node that Put creates starts with this list, in which users cannot write; a test that
// wants a weaker folder changes the node it gets back.
std::string TrustedDacl() {
  return Acl({Allow(kLocalSystem, kFullControl, 0x3), Allow(kAdministrators, kFullControl, 0x3),
              Allow(kUsers, kReadAndExecute, 0x3)});
}

FileNode& AddFolder(const std::u16string& path) {
  return Put(path, os::kFileAttributeDirectory);
}

FileNode& AddFile(const std::u16string& path) {
  return Put(path, 0x20);
}  // ARCHIVE

// The target is neither checked nor created here. Until it exists, any lookup that follows the
// junction fails.
FileNode& AddJunction(const std::u16string& path, const std::u16string& target) {
  FileNode& node = Put(path, os::kFileAttributeDirectory | os::kFileAttributeReparsePoint);
  node.reparseTag = kReparseTagMountPoint;
  node.linkTarget = target;
  return node;
}

FileNode& AddSymlink(const std::u16string& path, const std::u16string& target, bool directory) {
  FileNode& node =
      Put(path, (directory ? os::kFileAttributeDirectory : 0x20) | os::kFileAttributeReparsePoint);
  node.reparseTag = kReparseTagSymlink;
  node.linkTarget = target;
  return node;
}

// Finds the node stored under exactly this path, following no links and leaving the last error
// alone. This is how a test reaches a link itself, where ResolveNode might go on to its target.
FileNode* Node(const std::u16string& path) {
  SplitPath split;
  if (!Split(path, &split)) return nullptr;
  std::u16string key = FoldCase(split.root);
  for (const std::u16string& part : split.parts) key = Join(key, FoldCase(part));
  auto found = T().nodes.find(key);
  return found == T().nodes.end() ? nullptr : &found->second;
}

bool Exists(const std::u16string& path) {
  return Node(path) != nullptr;
}

void RemoveNode(const std::u16string& path) {
  FileNode* node = Node(path);
  if (node == nullptr) return;
  std::u16string key = FoldCase(node->path);
  for (auto it = T().nodes.begin(); it != T().nodes.end();) {
    // The added backslash keeps siblings whose names merely begin alike: removing C:\app takes
    // C:\app\bin but leaves C:\app2.
    bool below = it->first == key || it->first.rfind(key + u"\\", 0) == 0;
    it = below ? T().nodes.erase(it) : std::next(it);
  }
}

// The type set here wins over the tree in QueryDriveType, even for a letter whose drive has no
// root node.
void SetDriveType(char16_t letter, uint32_t type) {
  T().drive_types[FoldCase(letter)] = type;
}
void SetVolumeFlags(char16_t letter, uint32_t flags) {
  T().volume_flags[FoldCase(letter)] = flags;
}

void SetKnownFolder(os::KnownFolder folder, std::optional<std::u16string> path) {
  T().known_folders[folder] = std::move(path);
}

// Gives the path as it was spelled when the node was added, with links replaced by their targets.
// A failure also sets the last error.
std::optional<std::u16string> ResolvedPath(const std::u16string& path, bool follow_last) {
  FileNode* node = ResolveNode(path, follow_last);
  if (node == nullptr) return std::nullopt;
  return node->path;
}

std::u16string CurrentDirectory() {
  return T().current_directory;
}

void AddInstalledLayout() {
  AddFolder(kResourcesFolder);
  for (const char16_t* name :
       {u"quor-worker.exe", u"quorcore.dll", u"wintun.dll", u"geoip.dat", u"geosite.dat"}) {
    AddFile(std::u16string(kResourcesFolder) + u"\\" + name);
  }
  AddFile(kClientImage);
}

}  // namespace quor::fake

namespace quor::os {

using fake::T;

uint32_t QueryFileAttributes(const char16_t* path) {
  if (fake::ShouldFail("GetFileAttributesW")) return kInvalidFileAttributes;
  // The last link is not followed, so a junction reports its own attributes, reparse point
  // included.
  fake::FileNode* node = fake::ResolveNode(path, false);
  // The node exists here, but a test can still make reading its attributes fail with an error of
  // its choice.
  if (node != nullptr && node->attributesError != 0) {
    SetLastError(node->attributesError);
    return kInvalidFileAttributes;
  }
  return node == nullptr ? kInvalidFileAttributes : node->attributes;
}

Handle FindFirstEntry(const char16_t* pattern, FindData* data) {
  if (fake::ShouldFail("FindFirstFileW")) return kNoHandle;
  std::u16string text = pattern;
  auto search = std::make_shared<fake::FindSearch>();
  // A pattern ending in \* lists a folder; anything else asks for that single entry. Other
  // wildcards find nothing, because Split refuses them.
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, u"\\*") == 0) {
    // The folder is resolved through a last link, so listing a junction gives the target's
    // children.
    fake::FileNode* folder = fake::ResolveNode(text.substr(0, text.size() - 2), true);
    if (folder == nullptr) return kNoHandle;
    if (!fake::IsDirectory(*folder)) {
      SetLastError(fake::kErrorDirectory);
      return kNoHandle;
    }
    std::u16string key = fake::FoldCase(folder->path);
    search->entries.push_back(fake::EntryOf(u".", *folder));
    // Both dot entries carry the attributes of the listed folder, not those of its parent.
    search->entries.push_back(fake::EntryOf(u"..", *folder));
    for (auto& [child_key, child] : T().nodes) {
      // Takes direct children only; deeper nodes have another parent key. They come in the order
      // of their folded keys.
      if (child_key != key && child_key.size() > 3 && fake::ParentKey(child_key) == key) {
        search->entries.push_back(fake::EntryOf(fake::LastComponent(child.path), child));
      }
    }
  } else {
    // The last link is not followed, so a link is described with its own attributes and tag.
    fake::FileNode* node = fake::ResolveNode(text, false);
    if (node == nullptr) return kNoHandle;
    search->entries.push_back(fake::EntryOf(fake::LastComponent(node->path), *node));
  }
  *data = search->entries[0];
  return fake::AddHandle(search);
}

bool FindNextEntry(Handle search, FindData* data) {
  if (fake::ShouldFail("FindNextFileW")) return false;
  auto found = fake::LookupAs<fake::FindSearch>(search);
  if (!found) {
    SetLastError(kErrorInvalidHandle);
    return false;
  }
  if (found->next >= found->entries.size()) {
    // This error is how a caller tells the normal end of a listing from a search that failed.
    SetLastError(kErrorNoMoreFiles);
    return false;
  }
  *data = found->entries[found->next++];
  return true;
}

bool FindClose(Handle search) {
  auto found = fake::LookupAs<fake::FindSearch>(search);
  if (!found) {
    fake::ReportProblem("FindClose of something that is not a find search");
    return false;
  }
  // Must be set before CloseHandle, or the search would be reported as closed the wrong way.
  found->closing_with_find_close = true;
  return CloseHandle(search);
}

Handle OpenForQuery(const char16_t* path) {
  if (fake::ShouldFail("CreateFileW")) return kNoHandle;
  fake::FileNode* node = fake::ResolveNode(path, true);
  if (node == nullptr) return kNoHandle;
  auto file = std::make_shared<fake::FileObject>();
  // The handle keeps the key rather than a pointer to the node, so it stays harmless when the node
  // is removed; GetFinalPathName then finds no such key and fails.
  file->key = fake::FoldCase(node->path);
  return fake::AddHandle(file);
}

// On success returns the length without the terminator; when the buffer is too small, the size
// needed with it, leaving the buffer untouched. For C:\a the result is \\?\C:\a, 8 units: a
// capacity of 9 returns 8, a capacity of 8 returns 9. A result below the capacity therefore means
// success, except 0, which is a failure.
uint32_t GetFinalPathName(Handle file, char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetFinalPathNameByHandleW")) return 0;
  auto found = fake::LookupAs<fake::FileObject>(file);
  if (!found || T().nodes.count(found->key) == 0) {
    SetLastError(kErrorInvalidHandle);
    return 0;
  }
  const fake::FileNode& node = T().nodes[found->key];
  // A test can set finalPath to make the reported name differ from the node's place in the tree.
  std::u16string final_path = node.finalPath ? *node.finalPath : u"\\\\?\\" + node.path;
  if (final_path.size() + 1 > capacity) return static_cast<uint32_t>(final_path.size() + 1);
  std::memcpy(buffer, final_path.c_str(), (final_path.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(final_path.size());
}

bool CreateFolder(const char16_t* path, const void* descriptor) {
  if (fake::ShouldFail("CreateDirectoryW")) return false;
  std::u16string text = path;
  while (text.size() > 3 && text.back() == u'\\') text.pop_back();
  std::size_t slash = text.rfind(u'\\');
  if (text.size() <= 3 || slash == std::u16string::npos) {
    SetLastError(kErrorAccessDenied);  // a drive root
    return false;
  }
  // Keeps the backslash of a drive root: for C:\app it is at index 2 and the parent is C:\, while
  // for C:\a\b it is at index 4 and the parent is C:\a.
  fake::FileNode* parent = fake::ResolveNode(text.substr(0, slash < 3 ? 3 : slash), true);
  if (parent == nullptr || !fake::IsDirectory(*parent)) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  std::u16string name = text.substr(slash + 1);
  // Built from the resolved parent, so a folder created through a junction lands in the junction's
  // target.
  std::u16string created = fake::Join(parent->path, name);
  // Looks at the name itself without following it, so a link there counts as existing even when
  // its target is missing.
  if (fake::Node(created) != nullptr) {
    SetLastError(kErrorAlreadyExists);
    return false;
  }
  std::string owner, dacl;
  std::u16string sddl;
  if (!fake::DescriptorSecurity(descriptor, &owner, &dacl, &sddl)) {
    fake::ReportProblem("CreateDirectoryW with a descriptor that is not live");
    SetLastError(fake::kErrorInvalidParameter);
    return false;
  }
  if (!fake::TokenMayOwn(owner)) {
    SetLastError(1307);  // ERROR_INVALID_OWNER
    return false;
  }
  // Comes after all the checks, so a refused call leaves the tree unchanged. The trusted security
  // that AddFolder gives is then replaced by the descriptor's.
  fake::FileNode& node = fake::AddFolder(created);
  node.owner = owner;
  node.dacl = dacl;
  if (fake::T().created_security) {
    node.owner = fake::T().created_security->first;
    node.dacl = fake::T().created_security->second;
  }
  // Keeps what was asked for, even where GiveCreatedFolders made the folder's real owner and DACL
  // differ.
  node.createdWithSddl = sddl;
  return true;
}

bool RemoveFolder(const char16_t* path) {
  if (fake::ShouldFail("RemoveDirectoryW")) return false;
  // The last link is not followed, so removing a junction takes away the link and leaves its
  // target alone.
  fake::FileNode* node = fake::ResolveNode(path, false);
  if (node == nullptr) return false;
  if (!fake::IsDirectory(*node)) {
    SetLastError(fake::kErrorDirectory);
    return false;
  }
  std::u16string key = fake::FoldCase(node->path);
  for (auto& [other, unused] : T().nodes) {
    // The length test leaves out the folder itself, which matters for a root, its own parent by
    // ParentKey.
    if (other.size() > key.size() && fake::ParentKey(other) == key) {
      SetLastError(fake::kErrorDirNotEmpty);
      return false;
    }
  }
  T().nodes.erase(key);
  return true;
}

uint32_t GetFullPath(const char16_t* path, char16_t* buffer, uint32_t capacity) {
  if (fake::ShouldFail("GetFullPathNameW")) return 0;
  // Enough of the rules for the fake's paths: a drive path stays, anything else is relative to
  // the current folder ("." and ".." are not resolved).
  std::u16string given = path;
  fake::SplitPath split;
  std::u16string full =
      fake::Split(given, &split) ? given : fake::Join(fake::T().current_directory, given);
  if (full.size() + 1 > capacity) return static_cast<uint32_t>(full.size() + 1);
  std::memcpy(buffer, full.c_str(), (full.size() + 1) * sizeof(char16_t));
  return static_cast<uint32_t>(full.size());
}

bool SetCurrentFolder(const char16_t* path) {
  if (fake::ShouldFail("SetCurrentDirectoryW")) return false;
  fake::FileNode* node = fake::ResolveNode(path, true);
  if (node == nullptr || !fake::IsDirectory(*node)) return false;
  // Stores the text as given, not the resolved path, so links stay visible in it and GetFullPath
  // puts relative names after this same text.
  T().current_directory = path;
  return true;
}

uint32_t QueryDriveType(const char16_t* root) {
  if (fake::ShouldFail("GetDriveTypeW")) return fake::kDriveNoRootDir;
  char16_t letter = fake::FoldCase(root[0]);
  auto found = T().drive_types.find(letter);
  if (found != T().drive_types.end()) return found->second;
  // Only the letter of the argument counts; the root path is rebuilt from it for the lookup.
  const char16_t text[] = {root[0], u':', u'\\', 0};
  return fake::Node(text) != nullptr ? fake::kDriveFixed : fake::kDriveNoRootDir;
}

bool GetVolumeFileSystemFlags(const char16_t* root, uint32_t* flags) {
  *flags = 0;
  if (fake::ShouldFail("GetVolumeInformationW")) return false;
  const char16_t text[] = {root[0], u':', u'\\', 0};
  if (fake::Node(text) == nullptr) {
    SetLastError(kErrorPathNotFound);
    return false;
  }
  auto found = T().volume_flags.find(fake::FoldCase(root[0]));
  *flags = found != T().volume_flags.end() ? found->second : fake::kNtfsVolumeFlags;
  return true;
}

bool GetKnownFolderPath(KnownFolder folder, char16_t* buffer, uint32_t capacity, uint32_t* length) {
  *length = 0;
  if (fake::ShouldFail("SHGetKnownFolderPath")) return false;
  // Indexing adds an empty entry for a folder not in the map, which then fails like one set to
  // nullopt.
  const std::optional<std::u16string>& path = T().known_folders[folder];
  if (!path || path->size() + 1 > capacity) return false;
  std::memcpy(buffer, path->c_str(), (path->size() + 1) * sizeof(char16_t));
  *length = static_cast<uint32_t>(path->size());
  return true;
}

// Returns the error code itself, as GetNamedSecurityInfoW does. The last link is followed, so a
// link shows the security of its target.
uint32_t GetFileOwnerAndDacl(const char16_t* path, FileSecurity* security) {
  *security = FileSecurity{};
  if (fake::ShouldFail("GetNamedSecurityInfoW")) return LastError();
  fake::FileNode* node = fake::ResolveNode(path, true);
  if (node == nullptr) return LastError();
  fake::DescribeDescriptor(fake::NewFileDescriptor(node->owner, node->dacl), security);
  return kErrorSuccess;
}

}  // namespace quor::os
