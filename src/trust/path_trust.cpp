/*
 * Judges one path by a fixed series of tests: attributes, reparse tag, kind, owner, then DACL. The
 * first failing test ends the walk and records its fault with the values it saw, so later fields
 * of the reason keep their defaults. Owner and ACE principals go through the same
 * IsTrustedPrincipal, the latter by way of the JudgePrincipal callback. A query that fails counts
 * as a refusal.
 */
#include "trust/path_trust.h"

#include "os/files.h"
#include "os/security.h"
#include "os/types.h"
#include "trust/principal.h"

namespace quor {
namespace {

// Releases the descriptor GetFileSecurity returned, on every exit.
class DescriptorOwner {
 public:
  explicit DescriptorOwner(void* descriptor) : descriptor_(descriptor) {}
  ~DescriptorOwner() { os::FreeSecurityDescriptor(descriptor_); }
  DescriptorOwner(const DescriptorOwner&) = delete;
  DescriptorOwner& operator=(const DescriptorOwner&) = delete;

 private:
  void* descriptor_;
};

bool Refuse(TrustReason* reason, TrustFault fault) {
  reason->fault = fault;
  return false;
}

// The copy fits: a valid SID has at most 15 sub-authorities, so 8 + 4 * 15 = 68 bytes, the array's
// size. An invalid SID leaves `sidSize` at 0, which later prints as invalid.
void KeepSid(TrustReason* reason, SidBytes sid) {
  if (!IsValidSid(sid)) return;
  reason->sidSize = SidLength(sid);
  for (std::size_t i = 0; i < reason->sidSize; ++i) reason->sid[i] = sid.data[i];
}

bool IsNotFound(uint32_t error) {
  return error == os::kErrorFileNotFound || error == os::kErrorPathNotFound;
}

// The tag of the reparse point at `path` itself, which the directory entry carries.
bool ReadReparseTag(const char16_t* path, uint32_t* tag) {
  os::FindData entry;
  os::Handle search = os::FindFirstEntry(path, &entry);
  if (!os::IsValid(search)) return false;
  *tag = entry.reserved0;
  os::FindClose(search);
  return true;
}

bool JudgePrincipal(SidBytes sid, void* /*context*/) {
  return IsTrustedPrincipal(sid);
}

}  // namespace

bool IsPathTrusted(const char16_t* path, bool expect_directory, TrustMode mode,
                   TrustReason* reason) {
  // Stands in for a missing `reason`, so the tests below can write their findings without null
  // checks.
  TrustReason ignored;
  TrustReason* why = reason != nullptr ? reason : &ignored;
  *why = TrustReason{};

  const uint32_t attributes = os::QueryFileAttributes(path);
  if (attributes == os::kInvalidFileAttributes) {
    why->error = os::LastError();
    return Refuse(why,
                  IsNotFound(why->error) ? TrustFault::Missing : TrustFault::AttributesUnreadable);
  }
  why->attributes = attributes;
  if ((attributes & os::kFileAttributeReparsePoint) != 0) {
    if (!ReadReparseTag(path, &why->reparseTag)) {
      // ReadReparseTag returns before FindClose when the search fails, so the last error still
      // belongs to the search.
      why->error = os::LastError();
      return Refuse(why, TrustFault::ReparseTagUnreadable);
    }
    // A WOF tag is no pass by itself: the path goes on to the kind, owner and DACL tests.
    if (why->reparseTag != kIoReparseTagWof) return Refuse(why, TrustFault::ReparsePoint);
  }
  if (((attributes & os::kFileAttributeDirectory) != 0) != expect_directory) {
    return Refuse(why, TrustFault::WrongKind);
  }

  os::FileSecurity security;
  // The error comes back as the return value here, not through LastError, and is 0 on success.
  why->error = os::GetFileOwnerAndDacl(path, &security);
  if (why->error != os::kErrorSuccess) return Refuse(why, TrustFault::SecurityUnreadable);
  // `security.owner` and `security.dacl` are read until the function returns, so the descriptor
  // must stay alive until then.
  DescriptorOwner owner_of_descriptor(security.descriptor);
  if (security.owner == nullptr) return Refuse(why, TrustFault::NoOwner);
  if (security.dacl == nullptr) return Refuse(why, TrustFault::NullDacl);

  const SidBytes owner{security.owner, security.owner_size};
  if (!IsTrustedPrincipal(owner)) {
    KeepSid(why, owner);
    return Refuse(why, TrustFault::UntrustedOwner);
  }
  if (!DaclAllowsChangeOnlyToTrusted(security.dacl, security.dacl_size, mode, JudgePrincipal,
                                     nullptr, &why->dacl)) {
    // The finding's SID points into the descriptor, which is freed on return. It is copied into
    // the reason first and the pointer then cleared, so the caller never holds a dangling one.
    KeepSid(why, why->dacl.sid);
    why->dacl.sid = SidBytes{};
    why->dangerousRights = why->dacl.aceMask & DangerousRights(mode);
    return Refuse(why, why->dacl.fault == DaclFault::UntrustedPrincipal
                           ? TrustFault::UntrustedAce
                           : TrustFault::MalformedDacl);
  }
  return true;
}

}  // namespace quor
