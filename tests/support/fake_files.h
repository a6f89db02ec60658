// The fake's file system: a tree of files and folders with owners and DACLs given as bytes,
// junctions and symbolic links that paths resolve through, final paths, drives and volumes,
// known folders and the current directory. Paths compare without regard to letter case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "os/known_folders.h"
#include "support/fake_os.h"

namespace quor::fake {

inline constexpr uint32_t kDriveNoRootDir = 1;
inline constexpr uint32_t kDriveRemovable = 2;
inline constexpr uint32_t kDriveFixed = 3;
inline constexpr uint32_t kDriveRemote = 4;
inline constexpr uint32_t kDriveCdRom = 5;
inline constexpr uint32_t kNtfsVolumeFlags = 0x03E706FF;  // with FILE_PERSISTENT_ACLS (0x8)
inline constexpr uint32_t kFatVolumeFlags = 0x00000206;

inline constexpr uint32_t kReparseTagMountPoint = 0xA0000003;  // junctions
inline constexpr uint32_t kReparseTagSymlink = 0xA000000C;

struct FileNode {
  std::u16string path;  // in the letter case given: the case final paths report
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
  std::u16string linkTarget;         // where a junction or symbolic link leads; empty for none
  std::optional<std::string> owner;  // SID bytes; none: the descriptor has no owner
  std::optional<std::string> dacl;   // ACL bytes; none: a NULL DACL
  std::optional<std::u16string> finalPath;  // overrides "\\?\" + the resolved path
  std::u16string createdWithSddl;           // the SDDL the logic created the folder with
  uint32_t attributesError = 0;  // GetFileAttributesW of this path fails with it; 0: it does not
};

// Every folder CreateFolder makes from now on gets this owner and DACL, whatever its descriptor
// asks for (as Wine makes them up from Unix mode bits).
void GiveCreatedFolders(const std::string& owner, const std::string& dacl);

// Owner Administrators; SY and BA full control, Users read and execute.
std::string TrustedOwner();
std::string TrustedDacl();

// These add missing folders above the new node with the trusted security above, and replace
// a node already at the path. The node gets the trusted security unless changed afterwards.
FileNode& AddFolder(const std::u16string& path);
FileNode& AddFile(const std::u16string& path);
// A junction (folder reparse point, mount-point tag) or a symbolic link to `target`.
FileNode& AddJunction(const std::u16string& path, const std::u16string& target);
FileNode& AddSymlink(const std::u16string& path, const std::u16string& target, bool directory);

// The path of the node a path names through every link on the way (and the last one when
// `follow_last`), in the letter case the node was given; none (with the last error) when
// there is no such node.
std::optional<std::u16string> ResolvedPath(const std::u16string& path, bool follow_last);

// A handle to a file or folder of the tree; final paths are read through it.
struct FileObject : Object {
  const char* Kind() const override { return "file"; }
  std::u16string key;  // the folded resolved path
};

// The node at exactly this path (links are not followed); nullptr when there is none.
FileNode* Node(const std::u16string& path);
bool Exists(const std::u16string& path);
// Removes the node and everything below it.
void RemoveNode(const std::u16string& path);

// Drive type and file-system flags by drive letter; by default every letter with a root
// folder is a fixed NTFS drive.
void SetDriveType(char16_t letter, uint32_t type);
void SetVolumeFlags(char16_t letter, uint32_t flags);

// By default: C:\Program Files, C:\Users, C:\Windows. None: the query fails.
void SetKnownFolder(os::KnownFolder folder, std::optional<std::u16string> path);

std::u16string CurrentDirectory();

// The layout a correct installation has: Program Files\QUOR\app\resources\bin with its five
// files and quor.exe in the product folder, all trusted.
void AddInstalledLayout();
inline constexpr char16_t kProductFolder[] = u"C:\\Program Files\\QUOR";
inline constexpr char16_t kResourcesFolder[] = u"C:\\Program Files\\QUOR\\app\\resources\\bin";
inline constexpr char16_t kClientImage[] = u"C:\\Program Files\\QUOR\\quor.exe";

// ASCII and Latin-1 letters folded to lower case: the fake's notion of letter case.
char16_t FoldCase(char16_t c);
std::u16string FoldCase(const std::u16string& text);

}  // namespace quor::fake
