// The trust rule for one file or folder: of the expected kind, not redirected elsewhere, owned
// by a trusted principal, and with a DACL that lets only trusted principals change, replace,
// move or delete it. A pure query of the current state: no caching, no output.
#pragma once

#include <cstddef>
#include <cstdint>

#include "trust/dacl.h"
#include "trust/sid.h"

namespace quor {

inline constexpr uint32_t kIoReparseTagWof = 0x80000017;

enum class TrustFault {
  None,
  Missing,               // the attributes query failed with "not found" (`error`)
  AttributesUnreadable,  // the attributes query failed otherwise (`error`)
  ReparseTagUnreadable,  // a reparse point whose tag could not be read (`error`)
  ReparsePoint,          // a reparse point other than a WOF-compressed file (`reparseTag`)
  WrongKind,             // a folder where a file belongs, or the reverse (`attributes`)
  SecurityUnreadable,    // the owner and DACL could not be read (`error`)
  NoOwner,
  NullDacl,        // no DACL at all, which grants everyone everything
  UntrustedOwner,  // `sid`
  MalformedDacl,   // `dacl` says what was malformed, at `dacl.aceIndex`
  UntrustedAce,    // `dacl` names the ACE; `sid` is its SID
};

// Why a path is not trusted: the first test that failed, with what it saw.
struct TrustReason {
  TrustFault fault = TrustFault::None;
  uint32_t error = 0;
  uint32_t attributes = 0;
  uint32_t reparseTag = 0;
  DaclFinding dacl;  // its `sid` is cleared: the copy below outlives the descriptor
  uint8_t sid[kSecurityMaxSidSize] = {};
  std::size_t sidSize = 0;
  uint32_t dangerousRights = 0;  // the ACE's mask within the mode's dangerous set
};

// `expect_directory`: the path must be a folder (true) or must not be one (false).
bool IsPathTrusted(const char16_t* path, bool expect_directory, TrustMode mode,
                   TrustReason* reason = nullptr);

}  // namespace quor
