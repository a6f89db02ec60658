#include "trust/trust_explanation.h"

#include <cstdio>

#include "common/utf.h"
#include "trust/dacl.h"
#include "trust/principal.h"
#include "trust/sid.h"

namespace quor {
namespace {

const char* DaclFaultText(DaclFault fault) {
  switch (fault) {
    case DaclFault::BadHeader:
      return "bad ACL header";
    case DaclFault::BadAce:
      return "ACE does not fit in the ACL";
    case DaclFault::ShortObjectAce:
      return "object ACE too short";
    case DaclFault::UnexpectedAceType:
      return "ACE type neither allow nor deny";
    case DaclFault::SidOutsideAce:
      return "SID invalid or outside the ACE";
    default:
      return "malformed";
  }
}

}  // namespace

// Converts in two passes: the first, with no buffer, measures the size, and the second fills a
// string of that size. `text` must not be null.
std::string Utf8Text(const char16_t* text) {
  std::size_t length = 0;
  while (text[length] != 0) ++length;
  std::size_t size = 0;
  if (!Utf16ToUtf8(text, length, nullptr, 0, &size)) return "(not valid UTF-16)";
  std::string out(size, '\0');
  std::size_t written = 0;
  if (!Utf16ToUtf8(text, length, out.data(), size, &written)) return "(not valid UTF-16)";
  out.resize(written);
  return out;
}

std::string HexMask(uint32_t value) {
  // "0x", eight digits and the NUL take 11 of the 16 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lx", static_cast<unsigned long>(value));
  return text;
}

// Degrades step by step: an invalid SID gives a fixed phrase, an unresolvable one still shows its
// numeric form, and an account without a domain is shown by name alone.
std::string DescribePrincipal(const uint8_t* sid, std::size_t size) {
  SidBytes bytes{sid, size};
  SidText text;
  if (!FormatSid(bytes, &text)) return "(invalid SID)";
  AccountName account;
  if (!LookUpAccount(bytes, &account)) return std::string(text.c_str()) + " (unresolvable)";
  std::string name = Utf8Text(account.name.c_str());
  if (!account.domain.empty()) name = Utf8Text(account.domain.c_str()) + "\\" + name;
  return std::string(text.c_str()) + " (" + name + ")";
}

std::string DangerousRightNames(uint32_t rights) {
  std::string names;
  auto add = [&](const AccessRightName& right) {
    if ((rights & right.bit) == 0) return;
    if (!names.empty()) names += "|";
    names += right.name;
  };
  for (const AccessRightName& right : kReadRightNames) add(right);
  for (const AccessRightName& right : kDangerousRightNames) add(right);
  return names;
}

// Each case reads just the fields IsPathTrusted sets for that fault. `directory` must be the same
// expectation that was passed to the check, or the wrong-kind text comes out reversed.
std::string ExplainTrust(const TrustReason& why, bool directory) {
  switch (why.fault) {
    case TrustFault::None:
      return "trusted";
    case TrustFault::Missing:
      return "missing";
    case TrustFault::AttributesUnreadable:
      return "cannot be queried (error " + std::to_string(why.error) + ")";
    case TrustFault::ReparseTagUnreadable:
      return "reparse point whose tag cannot be read (error " + std::to_string(why.error) + ")";
    case TrustFault::ReparsePoint:
      return "reparse point (tag " + HexMask(why.reparseTag) + ")";
    case TrustFault::WrongKind:
      return directory ? "wrong kind: a file, expected a folder"
                       : "wrong kind: a folder, expected a file";
    case TrustFault::SecurityUnreadable:
      return "owner and DACL cannot be read (error " + std::to_string(why.error) + ")";
    case TrustFault::NoOwner:
      return "no owner";
    case TrustFault::NullDacl:
      return "NULL DACL: everyone has full access";
    case TrustFault::UntrustedOwner:
      return "owner " + DescribePrincipal(why.sid, why.sidSize) + " is not trusted";
    case TrustFault::MalformedDacl:
      return "ACE " + std::to_string(why.dacl.aceIndex) + ": " + DaclFaultText(why.dacl.fault);
    case TrustFault::UntrustedAce:
      // Names and hexadecimal value both come from the dangerous part of the mask, so harmless
      // rights the ACE also grants do not appear.
      return "ACE " + std::to_string(why.dacl.aceIndex) + " grants " +
             DescribePrincipal(why.sid, why.sidSize) + " " +
             DangerousRightNames(why.dangerousRights) + " (" + HexMask(why.dangerousRights) + ")";
  }
  // Reached only by a value outside the enumerators; a new fault needs its own case above.
  return "untrusted";
}

bool IsPathTrustedExplained(const char16_t* path, bool expect_directory, TrustMode mode,
                            std::string* refusal) {
  TrustReason why;
  if (IsPathTrusted(path, expect_directory, mode, &why)) return true;
  // Built only on request, which spares callers without a `refusal` the account lookups. On
  // success `refusal` is left as it was.
  if (refusal != nullptr) *refusal = Utf8Text(path) + ": " + ExplainTrust(why, expect_directory);
  return false;
}

}  // namespace quor
