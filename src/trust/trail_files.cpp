#include "trust/trail_files.h"

#include "os/security.h"
#include "os/types.h"
#include "protocol/event_trail_files.h"
#include "trust/install_layout.h"
#include "trust/principal.h"

namespace quor {
namespace {

bool JudgeReader(SidBytes sid, void* /*context*/) {
  return IsTrustedPrincipal(sid);
}

// Only trusted principals may read: the DACL walked for the read rights alone.
bool ReadOnlyByTrusted(const char16_t* path, TrustReason* why) {
  os::FileSecurity security;
  why->error = os::GetFileOwnerAndDacl(path, &security);
  if (why->error != os::kErrorSuccess) {
    why->fault = TrustFault::SecurityUnreadable;
    return false;
  }
  bool private_dacl = security.dacl != nullptr &&
                      DaclGrantsOnlyToTrusted(security.dacl, security.dacl_size, kTrailReadRights,
                                              JudgeReader, nullptr, &why->dacl);
  if (!private_dacl) {
    if (security.dacl == nullptr) {
      why->fault = TrustFault::NullDacl;
    } else {
      SidBytes sid = why->dacl.sid;
      if (IsValidSid(sid)) {
        why->sidSize = SidLength(sid);
        for (std::size_t i = 0; i < why->sidSize; ++i) why->sid[i] = sid.data[i];
      }
      why->dacl.sid = SidBytes{};
      why->dangerousRights = why->dacl.aceMask & kTrailReadRights;
      why->fault = why->dacl.fault == DaclFault::UntrustedPrincipal ? TrustFault::UntrustedAce
                                                                    : TrustFault::MalformedDacl;
    }
  }
  os::FreeSecurityDescriptor(security.descriptor);
  return private_dacl;
}

}  // namespace

bool GetDataFolder(WidePath* folder) {
  WidePath product;
  return GetProductFolder(&product) && ComposeChildPath(product, kDataFolderName, folder);
}

bool GetEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kEventsFileName, file);
}

bool GetOlderEventsFile(WidePath* file) {
  WidePath data;
  return GetDataFolder(&data) && ComposeChildPath(data, kOlderEventsFileName, file);
}

bool IsTrailPathTrusted(const char16_t* path, bool expect_directory, TrustReason* reason) {
  TrustReason ignored;
  TrustReason* why = reason != nullptr ? reason : &ignored;
  return IsPathTrusted(path, expect_directory, TrustMode::Object, why) &&
         ReadOnlyByTrusted(path, why);
}

}  // namespace quor
