/*
 * Judges a proposed installation folder and creates it under a fixed security descriptor.
 * CheckInstallDir goes from the path's text to the drive, the known folders, the ancestors and the
 * contents, and prints the first verdict that fails. CreateInstallDirAt repeats the syntax and
 * ancestor tests itself, since it can be called without the check, and then builds the folder
 * chain. Both depend on VisitAncestors, which walks upwards from the folder, and on QueryPresence,
 * whose Unknown answer leads to refusal rather than being read as missing.
 */
#include "trust/install_dir.h"

#include <cstring>

#include "common/exit_codes.h"
#include "os/command_line.h"
#include "os/console.h"
#include "os/files.h"
#include "os/known_folders.h"
#include "os/security.h"
#include "trust/client_identity.h"
#include "trust/folder_path.h"
#include "trust/install_layout.h"
#include "trust/path_trust.h"

namespace quor {
namespace {

// CheckInstallDir's verdicts, in the order their tests run.
enum class Verdict { Path = 0, Syntax, Drive, Acl, Profile, System, Parent, Existing };
// Indexed by the Verdict's number, so both lists must keep the same order and length: Drive is 2
// and picks the third message.
constexpr const char* kVerdictMessages[] = {
    "path: the folder path is missing or too long",
    "path: choose a folder on a local drive, not a drive root or network path",
    "drive: the drive is removable, network or optical",
    "acl: the file system has no access control (FAT/exFAT)",
    "profile: folders inside user profiles can be changed by that user",
    "system: the Windows folder is reserved for the system",
    "parent: a folder above it can be renamed or changed by non-administrators",
    "existing: the folder already exists with other files or access rights",
};

// The program is argument 0, the mode 1 and the folder 2. The count must be exactly 3, so a folder
// with an unquoted space, which splits into more arguments, is refused rather than cut at the
// space.
constexpr uint32_t kFolderArgumentIndex = 2;
constexpr uint32_t kFolderArgumentCount = 3;

int Refuse(Verdict verdict) {
  const char* message = kVerdictMessages[static_cast<int>(verdict)];
  os::WriteStd(os::StdStream::Output, message, std::strlen(message));
  os::WriteStd(os::StdStream::Output, "\n", 1);
  return kExFolderRefused;
}

bool IsDotEntry(const char16_t* name) {
  return name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0));
}

enum class Presence { Present, Missing, Unknown };

// Only "file not found" and "path not found" mean missing: a path whose attributes cannot be
// read for another reason (a folder the caller may not list, say) proves nothing either way.
Presence QueryPresence(const char16_t* path, uint32_t* attributes) {
  *attributes = os::QueryFileAttributes(path);
  if (*attributes != os::kInvalidFileAttributes) return Presence::Present;
  uint32_t error = os::LastError();
  return error == os::kErrorFileNotFound || error == os::kErrorPathNotFound ? Presence::Missing
                                                                            : Presence::Unknown;
}

// A junction or a symbolic link to a folder carries the directory flag too, so the reparse flag is
// tested as well; otherwise a link leading elsewhere would pass as the folder itself.
bool IsPlainFolder(uint32_t attributes) {
  return (attributes & os::kFileAttributeDirectory) != 0 &&
         (attributes & os::kFileAttributeReparsePoint) == 0;
}

// The folder is trusted and so is the quor.exe in it: an installation that may stay.
bool HoldsTrustedInstallation(const WidePath& folder) {
  WidePath client_image;
  return ComposeChildPath(folder, kClientImageName, &client_image) &&
         IsPathTrusted(folder.c_str(), true, TrustMode::Object) &&
         IsPathTrusted(client_image.c_str(), false, TrustMode::Object);
}

// A known folder the check keeps out of; a folder that cannot be obtained is not tested.
bool IsInsideKnownFolder(const WidePath& path, os::KnownFolder known) {
  WidePath folder;
  uint32_t length = 0;
  if (!os::GetKnownFolderPath(known, folder.data(), kMaxPath, &length) ||
      !folder.AdoptFilled(length)) {
    return false;
  }
  return IsInsideFolder(path.c_str(), path.size(), folder.c_str(), folder.size());
}

// Creates the folder and every missing one above it with `descriptor`. An existing folder on
// the way must be a trusted ancestor; the folder itself must not exist yet.
bool CreateFolderChain(const WidePath& path, const void* descriptor) {
  // Starts at 3 to skip the root's own backslash; AncestorsTrusted has already judged the root.
  // For "C:\A\B" the prefixes are "C:\A" at end 4 and the whole path at end 6, so a parent is in
  // place before its child is created.
  for (std::size_t end = 3; end <= path.size(); ++end) {
    bool whole = end == path.size();
    if (!whole && path[end] != u'\\') continue;
    WidePath prefix;
    if (!prefix.Append(path.c_str(), end)) return false;
    uint32_t attributes = 0;
    // The last folder is not queried but taken as missing, so success requires that the
    // CreateFolder call for it worked.
    Presence presence = whole ? Presence::Missing : QueryPresence(prefix.c_str(), &attributes);
    if (presence == Presence::Unknown) return false;
    if (presence == Presence::Present) {
      // Ancestor mode leaves out FILE_WRITE_DATA and FILE_APPEND_DATA, which Object mode counts,
      // so a parent folder where others may add files can still pass.
      if (!IsPathTrusted(prefix.c_str(), true, TrustMode::Ancestor)) return false;
      continue;
    }
    if (!os::CreateFolder(prefix.c_str(), descriptor)) return false;
  }
  return true;
}

}  // namespace

bool GetPathArgument(WidePath* path) {
  path->Clear();
  uint32_t length = 0;
  uint32_t count = 0;
  bool ok =
      os::GetCommandLineArgument(kFolderArgumentIndex, path->data(), kMaxPath, &length, &count);
  if (!ok || count != kFolderArgumentCount || !path->AdoptFilled(length)) {
    path->Clear();
    return false;
  }
  TrimTrailingBackslashes(path);
  return true;
}

bool VisitAncestors(const char16_t* path, AncestorVisitor visit, void* context) {
  WidePath ancestor;
  if (!ancestor.Append(path)) return false;
  for (;;) {
    // FindLast answers the size when there is no backslash. For "C:\Tools\Quor" the first cut is
    // 8, giving "C:\Tools" as an ancestor; the next is 2, the root, where 3 units are kept so that
    // the path stays "C:\" and not the bare "C:".
    std::size_t cut = FindLast(ancestor.c_str(), ancestor.size(), u'\\');
    if (cut == ancestor.size() || cut <= 1) return true;
    bool root = cut == 2;
    ancestor.Truncate(root ? 3 : cut);
    uint32_t attributes = 0;
    const TrustMode mode = root ? TrustMode::DriveRoot : TrustMode::Ancestor;
    switch (QueryPresence(ancestor.c_str(), &attributes)) {
      // There is nothing to judge here, but the walk goes on because existing folders higher up
      // still count.
      case Presence::Missing:
        break;
      case Presence::Unknown:
        if (!visit(ancestor.c_str(), false, mode, context)) return false;
        break;
      case Presence::Present:
        if (!visit(ancestor.c_str(), true, mode, context)) return false;
        break;
    }
    if (root) return true;
  }
}

bool AncestorsTrusted(const char16_t* path) {
  return VisitAncestors(
      path,
      [](const char16_t* folder, bool known, TrustMode mode, void*) {
        return known && IsPathTrusted(folder, true, mode);
      },
      nullptr);
}

bool IsDirectoryEmpty(const char16_t* path) {
  WidePath pattern;
  if (!pattern.Append(path) || !pattern.Append(u"\\*")) return false;
  os::FindData entry;
  os::Handle search = os::FindFirstEntry(pattern.c_str(), &entry);
  // A folder that cannot be listed counts as not empty, so callers neither accept it as empty nor
  // remove it.
  if (!os::IsValid(search)) return false;
  for (;;) {
    if (!IsDotEntry(entry.name)) break;
    if (!os::FindNextEntry(search, &entry)) {
      // Only the end of the listing proves emptiness; a listing that broke off proves nothing.
      bool ended = os::LastError() == os::kErrorNoMoreFiles;
      os::FindClose(search);
      return ended;
    }
  }
  os::FindClose(search);
  return false;
}

int CheckInstallDir() {
  WidePath path;
  if (!GetPathArgument(&path)) return Refuse(Verdict::Path);
  if (!IsAcceptableFolderPath(path.c_str(), path.size())) return Refuse(Verdict::Syntax);

  // The syntax test has passed, so path[0] is the drive letter.
  const char16_t root[] = {path[0], u':', u'\\', 0};
  if (os::QueryDriveType(root) != os::kDriveFixed) return Refuse(Verdict::Drive);
  uint32_t flags = 0;
  if (!os::GetVolumeFileSystemFlags(root, &flags) || (flags & os::kFilePersistentAcls) == 0) {
    return Refuse(Verdict::Acl);
  }
  if (IsInsideKnownFolder(path, os::KnownFolder::UserProfiles)) return Refuse(Verdict::Profile);
  if (IsInsideKnownFolder(path, os::KnownFolder::Windows)) return Refuse(Verdict::System);
  if (!AncestorsTrusted(path.c_str())) return Refuse(Verdict::Parent);

  uint32_t attributes = 0;
  Presence presence = QueryPresence(path.c_str(), &attributes);
  if (presence == Presence::Missing) return EX_OK;
  if (presence == Presence::Unknown || !IsPlainFolder(attributes)) {
    return Refuse(Verdict::Existing);
  }
  // An empty folder is accepted whatever its own access rights, because CreateInstallDirAt removes
  // it and creates it again with the required descriptor. One with contents must already be a
  // trusted installation.
  if (IsDirectoryEmpty(path.c_str())) return EX_OK;
  return HoldsTrustedInstallation(path) ? EX_OK : Refuse(Verdict::Existing);
}

int CreateInstallDir() {
  WidePath path;
  if (!GetPathArgument(&path)) return kExFolderRefused;
  return CreateInstallDirAt(path);
}

int CreateInstallDirAt(WidePath path) {
  TrimTrailingBackslashes(&path);
  // Ancestors are judged before anything is removed or created: whoever can rename a folder above
  // could swap out the new one, however strict its own descriptor.
  if (!IsAcceptableFolderPath(path.c_str(), path.size()) || !AncestorsTrusted(path.c_str())) {
    return kExFolderRefused;
  }
  uint32_t attributes = 0;
  Presence presence = QueryPresence(path.c_str(), &attributes);
  if (presence == Presence::Unknown) return kExFolderRefused;
  if (presence == Presence::Present) {
    if (!IsPlainFolder(attributes)) return kExFolderRefused;
    // Tested before emptiness, so a repeat run over a trusted installation succeeds and leaves it
    // in place.
    if (HoldsTrustedInstallation(path)) return EX_OK;
    // Re-created below, so that it carries the required descriptor.
    if (!IsDirectoryEmpty(path.c_str()) || !os::RemoveFolder(path.c_str())) {
      return kExFolderRefused;
    }
  }
  void* descriptor = os::ConvertSddlToSecurityDescriptor(kInstallDirSddl);
  if (descriptor == nullptr) return kExFolderRefused;
  bool created = CreateFolderChain(path, descriptor);
  os::FreeSecurityDescriptor(descriptor);
  return created ? EX_OK : kExFolderRefused;
}

}  // namespace quor
