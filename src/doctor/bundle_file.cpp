// The support bundle's file. The doctor may run elevated while the path it is given lies where
// a standard user has a say: a folder on the way may be a junction she made (her Desktop, say),
// or the name a dangling link. So the file is new (CREATE_NEW, a link at the name opened
// itself), it is kept only where it was asked for (the handle's final path is the full path
// asked for, or it is deleted through its handle), and an elevated run writes only into a
// folder the trust rule accepts or the person running it owns.
#include <string>

#include "common/bounded_text.h"
#include "common/unique_handle.h"
#include "common/utf.h"
#include "common/wide_path.h"
#include "doctor/doctor.h"
#include "os/event_files.h"
#include "os/files.h"
#include "os/security.h"
#include "os/staged_files.h"
#include "os/token.h"
#include "os/types.h"
#include "trust/path_trust.h"
#include "trust/sid.h"
#include "trust/trust_explanation.h"

namespace quor::doctor {
namespace {

constexpr uint32_t kErrorInvalidName = 123;  // ERROR_INVALID_NAME
constexpr std::size_t kFinalPathUnits = kMaxPath + 8;
constexpr char16_t kLongPathPrefix[] = u"\\\\?\\";

// The folder that will hold `full` ("C:\" for a file in a drive's root).
bool ParentFolder(const WidePath& full, WidePath* parent) {
  std::size_t slash = full.size();
  while (slash > 0 && full.c_str()[slash - 1] != u'\\') --slash;
  if (slash < 3) return false;
  if (slash == 3) return parent->Append(full.c_str(), 3);
  return parent->Append(full.c_str(), slash - 1);
}

// Elevated unless the token says otherwise: a token that cannot be read is treated as elevated.
bool RunsElevated() {
  UniqueHandle token(os::OpenOwnToken());
  uint32_t elevated = 1;
  if (!token || !os::QueryTokenElevation(token.get(), &elevated)) return true;
  return elevated != 0;
}

bool OwnedByThisUser(const WidePath& folder) {
  UniqueHandle token(os::OpenOwnToken());
  uint8_t user[os::kMaxSidSize];
  uint32_t user_size = 0;
  if (!token || !os::QueryTokenUserSid(token.get(), user, &user_size)) return false;
  os::FileSecurity security;
  if (os::GetFileOwnerAndDacl(folder.c_str(), &security) != 0) return false;
  const bool owned = security.owner != nullptr &&
                     SidEquals({security.owner, security.owner_size}, {user, user_size});
  os::FreeSecurityDescriptor(security.descriptor);
  return owned;
}

bool EqualsFinalPath(const char16_t* final_path, const WidePath& full) {
  const char16_t* path = final_path;
  if (std::char_traits<char16_t>::compare(path, kLongPathPrefix, 4) == 0) path += 4;
  return os::EqualIgnoringCase(path, std::char_traits<char16_t>::length(path), full.c_str(),
                               full.size());
}

std::string CannotWrite(const std::string& asked, uint32_t error) {
  return "quor-doctor: the bundle cannot be written to " + asked + " (error " +
         std::to_string(error) + ")\n";
}

}  // namespace

bool WriteBundleFile(const std::string& asked, const std::string& content, std::string* failure) {
  WidePath given, full, parent;
  std::size_t units = 0;
  if (!Utf8ToUtf16(asked.data(), asked.size(), given.data(), kMaxPath - 1, &units) ||
      !given.AdoptFilled(static_cast<uint32_t>(units))) {
    *failure = CannotWrite(asked, kErrorInvalidName);
    return false;
  }
  uint32_t length = os::GetFullPath(given.c_str(), full.data(), kMaxPath);
  if (length == 0 || !full.AdoptFilled(length) || !ParentFolder(full, &parent)) {
    *failure = CannotWrite(asked, length == 0 ? os::LastError() : kErrorInvalidName);
    return false;
  }
  TrustReason why;
  if (RunsElevated() && !IsPathTrusted(parent.c_str(), true, TrustMode::Object, &why) &&
      !OwnedByThisUser(parent)) {
    *failure = "quor-doctor: the bundle is not written to " + asked +
               ": an elevated run writes only into a folder the trust rule accepts or that you "
               "own, and " +
               Utf8Text(parent.c_str()) + " is neither (" + ExplainTrust(why, true) + ")\n";
    return false;
  }

  UniqueHandle file(os::CreateNewFile(full.c_str()));
  if (!file) {
    *failure = CannotWrite(asked, os::LastError());
    return false;
  }
  BoundedText<char16_t, kFinalPathUnits> final_path;
  length = os::GetFinalPathName(file.get(), final_path.data(), kFinalPathUnits);
  const bool where_asked =
      length != 0 && final_path.AdoptFilled(length) && EqualsFinalPath(final_path.c_str(), full);
  uint32_t written = 0;
  bool ok = where_asked &&
            os::WriteToFile(file.get(), content.data(), static_cast<uint32_t>(content.size()),
                            &written) &&
            written == content.size();
  if (ok) return true;

  uint32_t error = os::LastError();
  // Through the handle: a path may lead elsewhere by now.
  const bool deleted = os::DeleteOpenFile(file.get());
  if (!where_asked && length != 0 && !final_path.empty()) {
    *failure = "quor-doctor: the bundle is not written to " + asked + ": the path leads to " +
               Utf8Text(final_path.c_str()) + " (a link on the way); the file made there " +
               (deleted ? "is deleted\n" : "could not be deleted\n");
  } else {
    *failure = CannotWrite(asked, error);
  }
  return false;
}

}  // namespace quor::doctor
